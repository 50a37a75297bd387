#!/usr/bin/env python3
"""screen.py: reads the X screen and moves its pointer, for tray_check.sh (DISPLAY set).

  screen.py count X Y W H   counts, in that area of the screen, the pixels of
                            the icons' four colours and prints
                            "indigo grey amber red cx cy" (cx cy: the centre of
                            the indigo and grey pixels, -1 -1 without any)
  screen.py move X Y        moves the pointer there (XTest), as a mouse would
  screen.py click X Y       moves there and clicks the left button

Wine reports no icon rectangle, so the check finds the icon by its colours.
The screen is read with xwd and ImageMagick's convert (called by full path:
another convert may come first on PATH).
"""
import ctypes
import subprocess
import sys
import time

CONVERT = "/usr/bin/convert"
# The icons' colours (tray/icons/*.svg) and how far a pixel may stray.
COLOURS = {
    "indigo": (0x4A, 0x2B, 0xD4),
    "grey": (0x6B, 0x72, 0x80),
    "amber": (0xF5, 0x9E, 0x0B),
    "red": (0xDC, 0x26, 0x26),
}
TOLERANCE = 12  # per channel


def area(x, y, w, h):
    """The area's pixels as RGB bytes, row by row."""
    # Read through the root window, so a window closing meanwhile cannot fail it.
    xwd = subprocess.run(["xwd", "-root", "-screen", "-silent"], check=True, capture_output=True,
                         timeout=20)
    rgb = subprocess.run(
        [CONVERT, "xwd:-", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8", "rgb:-"],
        input=xwd.stdout, check=True, capture_output=True, timeout=20).stdout
    if len(rgb) != 3 * w * h:
        sys.exit("screen.py: the area %dx%d+%d+%d is not all on the screen" % (w, h, x, y))
    return rgb


def count(x, y, w, h):
    rgb = area(x, y, w, h)
    counts = dict.fromkeys(COLOURS, 0)
    sx = sy = n = 0
    for i in range(w * h):
        px = rgb[3 * i:3 * i + 3]
        for name, ref in COLOURS.items():
            if all(abs(px[k] - ref[k]) <= TOLERANCE for k in range(3)):
                counts[name] += 1
                if name in ("indigo", "grey"):
                    sx, sy, n = sx + i % w, sy + i // w, n + 1
                break
    cx, cy = (x + sx // n, y + sy // n) if n else (-1, -1)
    print(*counts.values(), cx, cy)


def pointer(x, y, click):
    x11 = ctypes.CDLL("libX11.so.6")
    xtst = ctypes.CDLL("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeMotionEvent.argtypes = [
        ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [
        ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        sys.exit("screen.py: cannot open the display")
    # Two steps, so the window under the pointer sees a movement inside it.
    for dx in (-2, 0):
        xtst.XTestFakeMotionEvent(dpy, -1, x + dx, y, 0)
        x11.XFlush(dpy)
        time.sleep(0.1)
    if click:
        for down in (1, 0):
            xtst.XTestFakeButtonEvent(dpy, 1, down, 0)
            x11.XFlush(dpy)
            time.sleep(0.1)
    x11.XCloseDisplay(dpy)


def main():
    cmd, nums = sys.argv[1], [int(a) for a in sys.argv[2:]]
    if cmd == "count" and len(nums) == 4:
        count(*nums)
    elif cmd in ("move", "click") and len(nums) == 2:
        pointer(*nums, click=cmd == "click")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
