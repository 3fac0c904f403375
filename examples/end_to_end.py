"""A small end-to-end run of the numerical core on made-up data: connection
profiles of 40 units over 6 codes, centred, rotated by SVD."""
import numpy as np

import _libwexa as w

rng = np.random.default_rng(1)
n_units, n_codes = 40, 6
n_connections = n_codes * (n_codes - 1) // 2
profiles = rng.poisson(2.0, size=(n_units, n_connections)).astype(float)
profiles /= np.linalg.norm(profiles, axis=1, keepdims=True)
points = profiles - profiles.mean(axis=0)

result = w.wexa_svd(points)
share = result["eigenvalues"] / result["eigenvalues"].sum()
print(f"{n_units} units, {n_codes} codes, {n_connections} connections")
for name, s in zip(result["column_names"][:4], share[:4]):
    print(f"  {name}: {100 * s:5.1f} % of the variance")
