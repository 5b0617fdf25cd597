#!/usr/bin/env python3
"""Draws the pictures of the update service's windows (run once; the PNG
files are kept beside this script). Shapes are sampled 4 x 4 per pixel."""
import math
import struct
import zlib


def write_png(name, width, height, pixels, alpha):
    """pixels: rows of (r, g, b[, a]) tuples."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for p in row:
            raw.extend(p[:4] if alpha else p[:3])
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    with open(name, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(len(a)))


def coverage(inside, x, y):
    n = 0
    for i in range(4):
        for j in range(4):
            if inside(x + (i + 0.5) / 4, y + (j + 0.5) / 4):
                n += 1
    return n / 16


def layers(width, height, shapes, base=(0, 0, 0, 0)):
    """shapes: list of (inside(x, y), (r, g, b, a)) painted in order."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            r, g, b, a = [c / 255 for c in base]
            for inside, colour in shapes:
                c = coverage(inside, x, y) * colour[3] / 255
                if c <= 0:
                    continue
                na = c + a * (1 - c)
                if na > 0:
                    r = (colour[0] / 255 * c + r * a * (1 - c)) / na
                    g = (colour[1] / 255 * c + g * a * (1 - c)) / na
                    b = (colour[2] / 255 * c + b * a * (1 - c)) / na
                a = na
            row.append((int(round(r * 255)), int(round(g * 255)), int(round(b * 255)), int(round(a * 255))))
        rows.append(row)
    return rows


def circle(cx, cy, radius):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def ring(cx, cy, outer, inner):
    return lambda x, y: inner * inner <= (x - cx) ** 2 + (y - cy) ** 2 <= outer * outer


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def polygon(points):
    def inside(x, y):
        result = False
        j = len(points) - 1
        for i in range(len(points)):
            xi, yi = points[i]
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result
    return inside


def bar(x0, y0, x1, y1, half):
    """A stroke of half-width `half` from (x0, y0) to (x1, y1)."""
    dx, dy = x1 - x0, y1 - y0
    length2 = dx * dx + dy * dy
    def inside(x, y):
        t = max(0, min(1, ((x - x0) * dx + (y - y0) * dy) / length2))
        px, py = x0 + t * dx, y0 + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= half * half
    return inside


def arc(cx, cy, outer, inner, start, end):
    def inside(x, y):
        d2 = (x - cx) ** 2 + (y - cy) ** 2
        if not inner * inner <= d2 <= outer * outer:
            return False
        angle = math.degrees(math.atan2(y - cy, x - cx)) % 360
        return start <= angle <= end if start <= end else angle >= start or angle <= end
    return inside


WHITE = (255, 255, 255, 255)

# The upgrade window's background: a blue upper part behind the picture and
# the white texts, a light lower part behind the progress and the button.
top, bottom = (0x2E, 0x7C, 0xD6), (0x1B, 0x5B, 0xB0)
light = (0xEF, 0xEF, 0xEF)
rows = []
for y in range(396):
    row = []
    for x in range(593):
        if y < 262:
            c = mix(top, bottom, y / 261)
            # a faint lighter band across the upper part
            if 60 <= y < 64:
                c = mix(c, (255, 255, 255), 0.08)
        elif y < 264:
            c = (0xC8, 0xD6, 0xE8)
        else:
            c = light
        row.append(c)
    rows.append(row)
write_png("update-background.png", 593, 396, rows, False)

# The download picture: a white ring, a cloud-blue disc and a down arrow.
arrow = polygon([(88, 58), (132, 58), (132, 110), (158, 110), (110, 160), (62, 110), (88, 110)])
write_png("update-download.png", 220, 220, layers(220, 220, [
    (circle(110, 110, 100), (255, 255, 255, 60)),
    (ring(110, 110, 96, 86), WHITE),
    (arrow, WHITE),
    (rect(62, 168, 158, 178), WHITE),
]), True)

# The install picture: the same ring with a box and a tick.
write_png("update-install.png", 220, 220, layers(220, 220, [
    (circle(110, 110, 100), (255, 255, 255, 60)),
    (ring(110, 110, 96, 86), WHITE),
    (rect(62, 70, 158, 160), (255, 255, 255, 220)),
    (bar(80, 114, 102, 138, 7), (0x1B, 0x5B, 0xB0, 255)),
    (bar(102, 138, 142, 92, 7), (0x1B, 0x5B, 0xB0, 255)),
]), True)

# Track and bar of the progress, 2 x 18.
track = [[mix((0xD4, 0xD4, 0xD4), (0xE6, 0xE6, 0xE6), y / 17)] * 2 for y in range(18)]
write_png("progress-track.png", 2, 18, track, False)
fore = [[mix((0x5C, 0xC8, 0x5C), (0x2E, 0x9E, 0x3A), y / 17) + (255,)] * 2 for y in range(18)]
write_png("progress-bar.png", 2, 18, fore, True)

# The minimise button, 33 x 29: normal, hovered, pressed.
dash = rect(11, 14, 22, 16)
write_png("minimise-normal.png", 33, 29, layers(33, 29, [(dash, WHITE)]), True)
write_png("minimise-over.png", 33, 29, layers(33, 29, [(rect(0, 0, 33, 29), (255, 255, 255, 56)), (dash, WHITE)]), True)
write_png("minimise-down.png", 33, 29, layers(33, 29, [(rect(0, 0, 33, 29), (0, 0, 0, 56)), (rect(11, 15, 22, 17), WHITE)]), True)

# The message box: title bar 737 x 26, button pane 4 x 46, icons 48 x 48.
title = [[mix((0x42, 0x8B, 0xCA), (0x2F, 0x72, 0xB4), y / 25)] * 737 for y in range(26)]
write_png("msgdlg-title.png", 737, 26, title, False)
pane = [[(0xDC, 0xDC, 0xDC) if y == 0 else mix((0xF7, 0xF9, 0xFB), (0xF0, 0xF3, 0xF7), y / 45)] * 4 for y in range(46)]
write_png("msgdlg-buttons.png", 4, 46, pane, False)
write_png("msgdlg-info.png", 48, 48, layers(48, 48, [
    (circle(24, 24, 21), (0x2F, 0x80, 0xD0, 255)),
    (circle(24, 14, 3), WHITE),
    (rect(21, 20, 27, 36), WHITE),
]), True)
write_png("msgdlg-error.png", 48, 48, layers(48, 48, [
    (circle(24, 24, 21), (0xD9, 0x3A, 0x32, 255)),
    (bar(16, 16, 32, 32, 3), WHITE),
    (bar(32, 16, 16, 32, 3), WHITE),
]), True)
write_png("msgdlg-warn.png", 48, 48, layers(48, 48, [
    (polygon([(24, 3), (46, 43), (2, 43)]), (0xF2, 0xA0, 0x1E, 255)),
    (rect(21.5, 15, 26.5, 31), WHITE),
    (circle(24, 37, 2.8), WHITE),
]), True)
write_png("msgdlg-confirm.png", 48, 48, layers(48, 48, [
    (circle(24, 24, 21), (0x2C, 0xA0, 0x6E, 255)),
    (arc(24, 18, 9, 4.5, 180, 90), WHITE),
    (rect(21.5, 25, 26.5, 31), WHITE),
    (circle(24, 36, 2.8), WHITE),
]), True)
