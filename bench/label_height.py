#!/usr/bin/python3
"""Pixel height of the y axis' digit labels in a chart image.

   bench/label_height.py IMAGE...

The plot's left edge is the column of the left half with the longest run
of dark pixels (the axis or the plot's frame); the labels lie left of it
(its arrow head, three pixels to each side, is left out), in the rows the
axis spans (the legend's colour boxes lie below).
A digit's height is its tallest vertical run of dark pixels there ("0", "1"
and "4" have a stroke from top to bottom), so the height printed is the
tallest such run in the label area, in pixels.
"""
import sys

from PIL import Image

DARK = 128  # luminance below this counts as ink


def longest_run(column):
    """(length, first row) of the longest run of True in column."""
    best, at, run = 0, 0, 0
    for y, dark in enumerate(column):
        run = run + 1 if dark else 0
        if run > best:
            best, at = run, y - run + 1
    return best, at


def runs(column):
    return longest_run(column)[0]


def label_height(path):
    im = Image.open(path).convert("L")
    w, h = im.size
    px = im.load()
    dark = [[px[x, y] < DARK for y in range(h)] for x in range(w)]
    axis = max(range(w // 2), key=lambda x: runs(dark[x]))
    # Only the rows the axis spans: the legend's boxes lie below.
    length, top = longest_run(dark[axis])
    tallest = max((runs(dark[x][top:top + length]) for x in range(2, max(axis - 4, 2))),
                  default=0)
    return axis, tallest


for path in sys.argv[1:]:
    axis, tallest = label_height(path)
    print("%s: axis at x=%d, label height %d px" % (path, axis, tallest))
