"""Names for the DNS benchmarks: block-list-like names, and new names that no
cache has seen. Seeded, so every run asks the same names."""
import random

rng = random.Random(7)
_counter = [0]


def fresh(tag="new"):
    """A name no one has asked for yet (so never in a resolver's cache)."""
    _counter[0] += 1
    return f"{tag}{_counter[0]}-{rng.randrange(1 << 30):x}.unlisted.test"


def synthetic(n):
    """n distinct names of two to four labels, as block lists hold them."""
    tlds = ["com", "net", "org", "io", "info", "co.uk", "de", "ru"]
    out = []
    for i in range(n):
        label = f"{rng.randrange(1 << 40):x}{i}"
        depth = i % 3
        prefix = ["", "ads.", "cdn.t."][depth]
        out.append(f"{prefix}{label}.{tlds[i % len(tlds)]}")
    return out
