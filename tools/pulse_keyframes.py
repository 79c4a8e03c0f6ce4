#!/usr/bin/python3
"""Prints the status dot's stepped pulse for ui/src/styles.css: the opacity
1 -> 0.5 -> 1 over 2 s, each half eased by cubic-bezier(0.4, 0, 0.6, 1), cut
into equal steps of opacity. Each step starts where the eased curve enters it
and holds the middle of its range, so that at any time the step differs from
the smooth curve by at most a quarter of a step's height (0.5 / STEPS / 2)."""
import sys

STEPS = int(sys.argv[1]) if len(sys.argv) > 1 else 12  # per half of the cycle


def bezier(p1, p2, s):
    return 3 * (1 - s) ** 2 * s * p1 + 3 * (1 - s) * s * s * p2 + s ** 3


def time_at(progress):
    """The time (0..1) at which cubic-bezier(0.4, 0, 0.6, 1) reaches `progress`."""
    lo, hi = 0.0, 1.0
    for _ in range(60):  # both coordinates rise with s: bisect on s
        mid = (lo + hi) / 2
        if bezier(0, 1, mid) < progress:
            lo = mid
        else:
            hi = mid
    return bezier(0.4, 0.6, (lo + hi) / 2)


frames = []
for half, (start, end) in enumerate(((1.0, 0.5), (0.5, 1.0))):
    for k in range(STEPS):
        opacity = round(start + (end - start) * (k + 0.5) / STEPS, 4)
        if not frames or frames[-1][1] != opacity:  # the turn at 50 % is within one step
            frames.append((50 * half + 50 * (time_at(k / STEPS) if k else 0), opacity))
# The last step (rising to 1) and the first (falling from 1) are one step
# across the cycle's end.
print(f"  0%, 100% {{ opacity: {frames[0][1]}; }}")
for at, opacity in frames[1:]:
    print(f"  {at:.2f}% {{ opacity: {opacity}; }}")
