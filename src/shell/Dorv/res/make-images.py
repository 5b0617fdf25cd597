#!/usr/bin/env python3
"""Draws the pictures of the environment chooser's dialog (PNG, RGBA) into
this folder: the 290 x 48 button background and the 24 x 24 title
buttons (close, maximise, restore; normal, hover, pressed). Run it again
after changing a design; the PNG files are kept in the tree."""
import os
import struct
import sys
import zlib

SS = 4  # supersampling per axis


def png(path, w, h, pixels):
    raw = b"".join(b"\x00" + bytes(c for p in pixels[y * w:(y + 1) * w] for c in p) for y in range(h))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def render(w, h, shade):
    """shade(x, y) -> (r, g, b, a) or None at supersampled coordinates in pixels."""
    out = []
    for py in range(h):
        for px in range(w):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SS):
                for sx in range(SS):
                    c = shade(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    if c is None:
                        continue
                    a = c[3] / 255.0
                    for i in range(3):
                        acc[i] += c[i] * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if alpha <= 0:
                out.append((0, 0, 0, 0))
            else:
                out.append(tuple(int(round(acc[i] / acc[3])) for i in range(3)) + (int(round(alpha * 255)),))
    return out


def inside_round_rect(x, y, w, h, r):
    cx = min(max(x, r), w - r)
    cy = min(max(y, r), h - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def lerp(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def button_background():
    w, h = 290, 48
    top, bottom = (64, 150, 240), (30, 112, 214)

    def shade(x, y):
        if not inside_round_rect(x, y, w, h, 4):
            return None
        return lerp(top, bottom, y / h) + (255,)

    return w, h, render(w, h, shade)


def dist_to_segment(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return ((x - px) ** 2 + (y - py) ** 2) ** 0.5


def title_button(glyph, state):
    w = h = 24
    backgrounds = {"normal": None, "hover": (232, 232, 232), "down": (214, 214, 214)}
    if glyph == "close" and state != "normal":
        backgrounds = {"hover": (232, 72, 72), "down": (200, 48, 48)}
    ink = (255, 255, 255) if glyph == "close" and state != "normal" else (120, 120, 120)
    bg = backgrounds.get(state)

    def on_glyph(x, y):
        if glyph == "close":
            return min(dist_to_segment(x, y, 7.5, 7.5, 16.5, 16.5), dist_to_segment(x, y, 16.5, 7.5, 7.5, 16.5)) <= 0.8
        if glyph == "max":
            inner = 7 <= x <= 17 and 7 <= y <= 17
            return inner and not (8.2 <= x <= 15.8 and 9.4 <= y <= 15.8)
        # restore: two overlapping squares
        front = 7 <= x <= 15 and 9 <= y <= 17 and not (8.2 <= x <= 13.8 and 10.2 <= y <= 15.8)
        back = ((9 <= x <= 17 and 7 <= y <= 8.2) or (15.8 <= x <= 17 and 7 <= y <= 15)) and not (x < 15 and y > 9)
        return front or back

    def shade(x, y):
        if on_glyph(x, y):
            return ink + (255,)
        if bg is not None and inside_round_rect(x, y, w, h, 3):
            return bg + (255,)
        return None

    return w, h, render(w, h, shade)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(out, exist_ok=True)
    png(os.path.join(out, "button-background.png"), *button_background())
    for glyph in ("close", "max", "restore"):
        for state in ("normal", "hover", "down"):
            png(os.path.join(out, f"title-{glyph}-{state}.png"), *title_button(glyph, state))


if __name__ == "__main__":
    main()
