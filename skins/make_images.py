#!/usr/bin/env python3
"""Draws the skins' PNG images and icons: flat shapes, antialiased by
supersampling, written with zlib and struct only. The outputs are committed;
run this again after changing a picture:

    python3 skins/make_images.py

It writes skins/<program>/images/<id>.png, skins/<program>/icons/100.ico and
the small test skin of the window library (platform/paneloom/testdata/skin).
"""
import math
import os
import struct
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

BLUE = (43, 123, 228)
BLUE_HOT = (74, 144, 238)
BLUE_PUSHED = (31, 95, 184)
BLUE_LIGHT = (232, 241, 252)
GREY_DISABLED = (185, 199, 216)
WHITE = (255, 255, 255)
BORDER = (208, 215, 222)
TEXT_DARK = (51, 51, 51)
RED = (232, 17, 35)
RED_PUSHED = (176, 14, 28)
ORANGE = (245, 154, 35)
GREEN = (46, 174, 96)
ERROR_RED = (229, 72, 77)
STATUS_GREY = (242, 245, 248)


class Canvas:
    def __init__(self, width, height, fill=(0, 0, 0, 0)):
        self.w = width
        self.h = height
        r, g, b, a = fill
        # Premultiplied floats, composited with "over".
        self.px = [[r * a / 255.0, g * a / 255.0, b * a / 255.0, a / 255.0]
                   for _ in range(width * height)]

    def blend(self, x, y, color, coverage):
        if coverage <= 0 or not (0 <= x < self.w and 0 <= y < self.h):
            return
        r, g, b = color[:3]
        a = (color[3] / 255.0 if len(color) > 3 else 1.0) * coverage
        p = self.px[y * self.w + x]
        k = 1 - a
        p[0] = r / 255.0 * a + p[0] * k
        p[1] = g / 255.0 * a + p[1] * k
        p[2] = b / 255.0 * a + p[2] * k
        p[3] = a + p[3] * k

    def rect(self, x0, y0, x1, y1, color):
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                self.blend(x, y, color, 1.0)

    def shape(self, inside, bbox, color, samples=4):
        x0, y0, x1, y1 = bbox
        step = 1.0 / samples
        offsets = [(i + 0.5) * step for i in range(samples)]
        total = samples * samples
        for y in range(max(0, int(math.floor(y0))), min(self.h, int(math.ceil(y1)))):
            for x in range(max(0, int(math.floor(x0))), min(self.w, int(math.ceil(x1)))):
                hits = 0
                for oy in offsets:
                    for ox in offsets:
                        if inside(x + ox, y + oy):
                            hits += 1
                if hits:
                    self.blend(x, y, color, hits / total)

    def circle(self, cx, cy, r, color):
        self.shape(lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r,
                   (cx - r - 1, cy - r - 1, cx + r + 1, cy + r + 1), color)

    def ring(self, cx, cy, r, width, color):
        inner = r - width
        self.shape(lambda x, y: inner * inner <= (x - cx) ** 2 + (y - cy) ** 2 <= r * r,
                   (cx - r - 1, cy - r - 1, cx + r + 1, cy + r + 1), color)

    def rrect(self, x0, y0, x1, y1, radius, color):
        def inside(x, y):
            if x < x0 or x > x1 or y < y0 or y > y1:
                return False
            cx = min(max(x, x0 + radius), x1 - radius)
            cy = min(max(y, y0 + radius), y1 - radius)
            return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius
        self.shape(inside, (x0 - 1, y0 - 1, x1 + 1, y1 + 1), color)

    def line(self, xa, ya, xb, yb, width, color):
        dx, dy = xb - xa, yb - ya
        length2 = dx * dx + dy * dy or 1e-9
        half = width / 2.0

        def inside(x, y):
            t = max(0.0, min(1.0, ((x - xa) * dx + (y - ya) * dy) / length2))
            px, py = xa + t * dx - x, ya + t * dy - y
            return px * px + py * py <= half * half
        self.shape(inside, (min(xa, xb) - half - 1, min(ya, yb) - half - 1,
                            max(xa, xb) + half + 1, max(ya, yb) + half + 1), color)

    def polyline(self, points, width, color):
        for (xa, ya), (xb, yb) in zip(points, points[1:]):
            self.line(xa, ya, xb, yb, width, color)

    def paste(self, other, ox, oy):
        for y in range(other.h):
            for x in range(other.w):
                r, g, b, a = other.px[y * other.w + x]
                if a > 0:
                    self.blend(ox + x, oy + y, (r / a * 255, g / a * 255, b / a * 255, a * 255), 1.0)

    def rgba(self):
        out = bytearray()
        for r, g, b, a in self.px:
            if a <= 0:
                out += b"\0\0\0\0"
            else:
                out += bytes((min(255, int(round(r / a * 255))), min(255, int(round(g / a * 255))),
                              min(255, int(round(b / a * 255))), min(255, int(round(a * 255)))))
        return bytes(out)


def write_png(path, canvas):
    raw = canvas.rgba()
    rows = b"".join(b"\0" + raw[y * canvas.w * 4:(y + 1) * canvas.w * 4] for y in range(canvas.h))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", canvas.w, canvas.h, 8, 6, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(png)


def write_ico(path, canvases):
    """32-bit icons in the classic DIB form, which every Windows and Wine reads."""
    images = []
    for c in canvases:
        raw = c.rgba()
        xor = bytearray()
        for y in range(c.h - 1, -1, -1):
            for x in range(c.w):
                r, g, b, a = raw[(y * c.w + x) * 4:(y * c.w + x) * 4 + 4]
                xor += bytes((b, g, r, a))
        mask_stride = ((c.w + 31) // 32) * 4
        mask = bytes(mask_stride * c.h)
        header = struct.pack("<IiiHHIIiiII", 40, c.w, c.h * 2, 1, 32, 0, len(xor) + len(mask),
                             0, 0, 0, 0)
        images.append((c.w, c.h, header + bytes(xor) + mask))
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for w, h, data in images:
        out += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, _, data in images:
        out += data
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(out)


# --- pictures ---------------------------------------------------------------

def app_icon(size):
    c = Canvas(size, size)
    s = size / 32.0
    c.rrect(1 * s, 1 * s, 31 * s, 31 * s, 7 * s, BLUE)
    # A quaver: head, stem and flag.
    c.circle(12 * s, 22 * s, 4.5 * s, WHITE)
    c.line(16 * s, 22 * s, 16 * s, 7 * s, 2.4 * s, WHITE)
    c.polyline([(16 * s, 7.5 * s), (22 * s, 11 * s), (23 * s, 15 * s)], 2.4 * s, WHITE)
    return c


def message_icons():
    """Four 36x36 cells: information, warning, success, error."""
    c = Canvas(144, 36)
    for cell, color in enumerate((BLUE, ORANGE, GREEN, ERROR_RED)):
        ox = cell * 36
        c.circle(ox + 18, 18, 16.5, color)
        if cell == 0:
            c.circle(ox + 18, 10.5, 2.4, WHITE)
            c.line(ox + 18, 16, ox + 18, 27, 4, WHITE)
        elif cell == 1:
            c.line(ox + 18, 8.5, ox + 18, 20.5, 4, WHITE)
            c.circle(ox + 18, 26.5, 2.4, WHITE)
        elif cell == 2:
            c.polyline([(ox + 10, 18.5), (ox + 16, 24.5), (ox + 27, 12.5)], 3.6, WHITE)
        else:
            c.line(ox + 12, 12, ox + 24, 24, 3.6, WHITE)
            c.line(ox + 24, 12, ox + 12, 24, 3.6, WHITE)
    return c


def buttons(width, height, colors, border=None, radius=3):
    """Cells side by side: normal, hot, pushed, disabled."""
    c = Canvas(width * len(colors), height)
    for i, fill in enumerate(colors):
        ox = i * width
        if border is not None:
            c.rrect(ox + 0.5, 0.5, ox + width - 0.5, height - 0.5, radius, border)
            c.rrect(ox + 1.5, 1.5, ox + width - 1.5, height - 1.5, radius - 1, fill)
        else:
            c.rrect(ox + 0.5, 0.5, ox + width - 0.5, height - 0.5, radius, fill)
    return c


def title_buttons(cell=30, glyph=WHITE, hot=(255, 255, 255, 40), pushed=(0, 0, 0, 40)):
    """Columns close, minimise, maximise, restore, menu; rows normal, hot, pushed."""
    c = Canvas(cell * 5, cell * 3)
    for row, back in enumerate((None, hot, pushed)):
        for col in range(5):
            ox, oy = col * cell, row * cell
            if back is not None:
                fill = back
                if col == 0 and row == 1:
                    fill = RED
                if col == 0 and row == 2:
                    fill = RED_PUSHED
                c.rect(ox, oy, ox + cell, oy + cell, fill)
            mx, my = ox + cell / 2.0, oy + cell / 2.0
            if col == 0:
                c.line(mx - 5, my - 5, mx + 5, my + 5, 1.6, glyph)
                c.line(mx + 5, my - 5, mx - 5, my + 5, 1.6, glyph)
            elif col == 1:
                c.line(mx - 6, my + 1, mx + 6, my + 1, 1.6, glyph)
            elif col == 2:
                c.polyline([(mx - 5.5, my - 5.5), (mx + 5.5, my - 5.5), (mx + 5.5, my + 5.5),
                            (mx - 5.5, my + 5.5), (mx - 5.5, my - 5.5)], 1.4, glyph)
            elif col == 3:
                c.polyline([(mx - 6, my - 2.5), (mx + 2.5, my - 2.5), (mx + 2.5, my + 6),
                            (mx - 6, my + 6), (mx - 6, my - 2.5)], 1.4, glyph)
                c.polyline([(mx - 2.5, my - 2.5), (mx - 2.5, my - 6), (mx + 6, my - 6),
                            (mx + 6, my + 2.5), (mx + 2.5, my + 2.5)], 1.4, glyph)
            else:
                for dy in (-4, 0, 4):
                    c.line(mx - 6, my + dy, mx + 6, my + dy, 1.6, glyph)
    return c


def dialog_background(width=60, height=80, title=32, color=BLUE):
    c = Canvas(width, height, WHITE + (255,))
    c.rect(0, 0, width, title, color)
    c.rect(0, height - 1, width, height, BORDER)
    c.rect(0, title, 1, height, BORDER)
    c.rect(width - 1, title, width, height, BORDER)
    return c


def spinner(size=46, dots=12):
    c = Canvas(size, size)
    centre = size / 2.0
    for i in range(dots):
        angle = 2 * math.pi * i / dots - math.pi / 2
        alpha = int(255 * (0.25 + 0.75 * i / (dots - 1)))
        r = size * 0.36
        c.circle(centre + r * math.cos(angle), centre + r * math.sin(angle), size * 0.075,
                 BLUE + (alpha,))
    return c


def check_boxes(size=16, radio=False):
    """Cells: unticked, unticked hot, ticked, ticked hot."""
    c = Canvas(size * 4, size)
    for i in range(4):
        ox = i * size
        border = BLUE if i % 2 else (160, 170, 182)
        ticked = i >= 2
        if radio:
            c.circle(ox + size / 2.0, size / 2.0, size / 2.0 - 0.5, BLUE if ticked else border)
            c.circle(ox + size / 2.0, size / 2.0, size / 2.0 - 1.8, WHITE)
            if ticked:
                c.circle(ox + size / 2.0, size / 2.0, size / 4.0, BLUE)
        else:
            c.rrect(ox + 0.5, 0.5, ox + size - 0.5, size - 0.5, 2.5, BLUE if ticked else border)
            if ticked:
                c.polyline([(ox + 3.8, 8.2), (ox + 6.8, 11.2), (ox + 12.2, 5)], 1.9, WHITE)
            else:
                c.rrect(ox + 1.7, 1.7, ox + size - 1.7, size - 1.7, 1.5, WHITE)
    return c


def page_background(width, height, band, status, band_color=BLUE):
    c = Canvas(width, height, WHITE + (255,))
    for y in range(band):
        t = y / float(max(1, band - 1))
        color = tuple(int(a + (b - a) * t) for a, b in zip(band_color, (63, 143, 239)))
        c.rect(0, y, width, y + 1, color)
    c.rect(0, height - status, width, height, STATUS_GREY)
    return c


def logo(size=96):
    c = Canvas(size, size)
    s = size / 96.0
    c.rrect(4 * s, 4 * s, 92 * s, 92 * s, 20 * s, BLUE)
    c.circle(38 * s, 64 * s, 12 * s, WHITE)
    c.line(49 * s, 64 * s, 49 * s, 22 * s, 6 * s, WHITE)
    c.polyline([(49 * s, 23 * s), (66 * s, 33 * s), (68 * s, 46 * s)], 6 * s, WHITE)
    return c


def cleaning_picture(size=96):
    c = Canvas(size, size)
    c.circle(48, 48, 44, BLUE_LIGHT)
    c.rrect(32, 36, 64, 74, 4, BLUE)
    c.rect(28, 30, 68, 35, BLUE)
    c.rect(42, 24, 54, 30, BLUE)
    for x in (40, 48, 56):
        c.line(x, 42, x, 68, 3, WHITE)
    return c


def slide(index, width=800, height=500):
    palettes = [((43, 123, 228), (90, 160, 245)), ((46, 174, 96), (110, 205, 150)),
                ((245, 154, 35), (250, 195, 110)), ((124, 92, 214), (170, 145, 235))]
    top, bottom = palettes[index]
    c = Canvas(width, height)
    for y in range(height):
        t = y / float(height - 1)
        c.rect(0, y, width, y + 1, tuple(int(a + (b - a) * t) for a, b in zip(top, bottom)))
    c.circle(660, 110, 70, (255, 255, 255, 40))
    c.circle(130, 420, 110, (255, 255, 255, 30))
    c.rrect(200, 130, 600, 370, 16, (255, 255, 255, 235))
    # A different simple emblem per slide on the card.
    cx, cy = 400, 250
    if index == 0:
        c.circle(cx - 20, cy + 40, 26, top)
        c.line(cx + 4, cy + 40, cx + 4, cy - 60, 12, top)
        c.polyline([(cx + 4, cy - 58), (cx + 46, cy - 34), (cx + 50, cy)], 12, top)
    elif index == 1:
        c.polyline([(cx - 60, cy), (cx - 15, cy + 45), (cx + 65, cy - 45)], 18, top)
    elif index == 2:
        for i, h in enumerate((40, 80, 120, 60)):
            c.rrect(cx - 90 + i * 48, cy + 60 - h, cx - 58 + i * 48, cy + 60, 4, top)
    else:
        c.ring(cx, cy, 70, 14, top)
        c.line(cx, cy, cx, cy - 45, 10, top)
        c.line(cx, cy, cx + 35, cy + 10, 10, top)
    return c


def indicator(selected):
    c = Canvas(14, 14)
    c.circle(7, 7, 4.5, BLUE if selected else (205, 212, 222))
    return c


def arrow(left):
    c = Canvas(40, 40)
    c.circle(20, 20, 19, (0, 0, 0, 70))
    if left:
        c.polyline([(23, 11), (14, 20), (23, 29)], 3, WHITE)
    else:
        c.polyline([(17, 11), (26, 20), (17, 29)], 3, WHITE)
    return c


def progress_bar():
    """49x16: the bar in the upper half, its track in the lower half."""
    c = Canvas(49, 16)
    c.rrect(0.5, 0.5, 48.5, 7.5, 3.5, (255, 255, 255))
    c.rrect(0.5, 8.5, 48.5, 15.5, 3.5, (255, 255, 255, 70))
    return c


def crash_buttons():
    """58x24 cells: four blue (OK, white text) then four white (Cancel, black text)."""
    c = Canvas(58 * 8, 24)
    blues = buttons(58, 24, (BLUE, BLUE_HOT, BLUE_PUSHED, GREY_DISABLED))
    whites = buttons(58, 24, (WHITE, BLUE_LIGHT, (214, 228, 247), (240, 240, 240)), border=BORDER)
    c.paste(blues, 0, 0)
    c.paste(whites, 58 * 4, 0)
    return c


def close_button(width=32, height=30):
    c = Canvas(width * 3, height)
    for i, back in enumerate((None, RED, RED_PUSHED)):
        ox = i * width
        if back:
            c.rect(ox, 0, ox + width, height, back)
        mx, my = ox + width / 2.0, height / 2.0
        c.line(mx - 5, my - 5, mx + 5, my + 5, 1.6, WHITE)
        c.line(mx + 5, my - 5, mx - 5, my + 5, 1.6, WHITE)
    return c


def shadow(size=12):
    c = Canvas(size, size)
    for y in range(size):
        for x in range(size):
            d = min(x, y, size - 1 - x, size - 1 - y)
            c.blend(x, y, (0, 0, 0), 0.08 * d / (size / 2.0))
    return c


def updater_background():
    c = page_background(358, 86, 86, 0)
    c.paste(logo(48), 24, 19)
    return c


def small_icon():
    return app_icon(16)


# --- skins ------------------------------------------------------------------

def save_all(folder, images, icon=True):
    for ident, canvas in images.items():
        write_png(os.path.join(folder, "images", "%d.png" % ident), canvas)
    if icon:
        write_ico(os.path.join(folder, "icons", "100.ico"), [app_icon(32), app_icon(16)])


def main():
    secondary = buttons(70, 28, (WHITE, BLUE_LIGHT, (214, 228, 247), (240, 240, 240)),
                        border=BORDER)
    primary = buttons(70, 28, (BLUE, BLUE_HOT, BLUE_PUSHED, GREY_DISABLED))
    common_box = {
        203: small_icon(),
        1000: dialog_background(),
        1001: message_icons(),
        1002: primary,
        1003: title_buttons(),
        1004: secondary,
    }
    teacher = dict(common_box)
    teacher.update({
        500: page_background(200, 160, 80, 20),
        507: page_background(600, 160, 40, 20),
        509: logo(),
        513: spinner(),
        1100: check_boxes(),
        1101: check_boxes(radio=True),
        1501: cleaning_picture(),
        1503: spinner(),
        2005: indicator(False),
        2006: indicator(True),
        2007: slide(0), 2008: slide(1), 2009: slide(2), 2010: slide(3),
        2011: arrow(True), 2012: arrow(False),
    })
    save_all(os.path.join(ROOT, "skins", "teacher"), teacher)

    updater = dict(common_box)
    updater.update({
        200: updater_background(),
        201: progress_bar(),
        202: shadow(),
    })
    save_all(os.path.join(ROOT, "skins", "updater"), updater)

    crashlet = {
        1000: dialog_background(60, 80, 30),
        1001: message_icons().__class__(36, 36),
        1002: crash_buttons(),
        1003: close_button(),
        1004: shadow(),
        1005: check_boxes(),
        1006: small_icon(),
    }
    crashlet[1001].paste(message_icons(), -108, 0)  # the error cell
    save_all(os.path.join(ROOT, "skins", "crashlet"), crashlet)

    test_skin = {
        1001: message_icons(),
        1002: primary,
        1100: check_boxes(),
        1101: check_boxes(radio=True),
        1503: spinner(),
    }
    save_all(os.path.join(ROOT, "platform", "paneloom", "testdata", "skin"), test_skin)


if __name__ == "__main__":
    main()
