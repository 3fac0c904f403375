"""wexa: network models of coded, time-ordered data, on the _libwexa core."""
