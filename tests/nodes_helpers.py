"""Keys of the two standard column layouts, built from their definitions."""


def undirected_key(n_codes):
    # Column b(b-1)/2 + a joins codes a < b.
    pairs = [(a, b) for b in range(n_codes) for a in range(b)]
    return [a for a, _ in pairs], [b for _, b in pairs]


def directed_key(n_codes):
    # Column j*n + i is ground i -> response j.
    pairs = [(i, j) for j in range(n_codes) for i in range(n_codes)]
    return [i for i, _ in pairs], [j for _, j in pairs]
