"""The picture the framebuffer console must leave on the screen, drawn from a
run's own COM1 transcript with the PSF font the kernel was built with, and
the comparison of a QEMU screen dump with it, pixel for pixel.

This is a renderer of its own: it reads the font file itself and follows
the console's rules as a user sees them, and shares no code with the
kernel's drawing.

The rules: cells of the font's size from the top-left corner (below `top`);
a line feed moves to the start of the next row, a tab to the next multiple
of 8 columns, a glyph past the last column to the next row, and every move to a row
clears the row after it; past the last row the lower half of the rows (of
an odd count, the smaller half; no more rows than the console's text buffer
of TEXT_CELLS cells holds) goes to the top, the rest is cleared, and the
text goes on in the row below the kept ones. Byte
XX is the glyph of U+00XX, or of U+FFFD where the font maps no U+00XX (an
outlined box without that). A line that the log opens with its prefix
(level word, bar, place) has the word and bar's six cells in the level's
colour; everything else is grey, on black. Every byte is on the screen as
soon as COM1 has it.
"""

import gzip
import re
import struct

GREY = (170, 170, 170)
BLACK = (0, 0, 0)
LEVEL_COLOURS = {"ERROR|": (255, 85, 85), "WARN |": (255, 255, 85), "FIXME|": (255, 85, 255)}
PREFIX = 6
TEXT_CELLS = 64 * 1024
# The whole prefix the log opens a line with: a level word's bar alone, as
# in the middle of a message, opens nothing.
LOG_PREFIX = re.compile(rb"^(?:ERROR|WARN |FIXME|INFO |DEBUG|TRACE|UNKNW)\|[^\n]*->[^\n]*:[0-9]+: ")


class PsfFont:
    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        if data.startswith(b"\x1f\x8b"):
            data = gzip.decompress(data)
        self.codes = {}
        if data.startswith(b"\x36\x04"):
            mode, self.height = data[2], data[3]
            self.width, count, start = 8, 512 if mode & 1 else 256, 4
            size = self.height
            entries = self._psf1_entries(data[start + count * size:], count)
        elif data.startswith(b"\x72\xb5\x4a\x86"):
            _, start, _, count, size, self.height, self.width = struct.unpack_from("<7I", data, 4)
            entries = [e.split(b"\xfe")[0].decode("utf-8", "replace")
                       for e in data[start + count * size:].split(b"\xff")[:count]]
            entries = [[ord(c) for c in e] for e in entries]
        else:
            raise ValueError(f"{path}: not a PSF font")
        for glyph, codes in enumerate(entries):
            for code in codes:
                self.codes.setdefault(code, glyph)
        row_bytes = (self.width + 7) // 8
        self.rows = []  # per glyph: one int per pixel row, leftmost pixel in the top bit
        for g in range(count):
            raw = data[start + g * size:start + (g + 1) * size]
            self.rows.append([int.from_bytes(raw[y * row_bytes:(y + 1) * row_bytes], "big") for y in range(self.height)])
        self.row_bits = row_bytes * 8

    @staticmethod
    def _psf1_entries(table, count):
        entries, current, i = [], [], 0
        in_sequence = False
        while len(entries) < count and i + 1 < len(table):
            (code,) = struct.unpack_from("<H", table, i)
            i += 2
            if code == 0xFFFF:
                entries.append(current)
                current, in_sequence = [], False
            elif code == 0xFFFE:
                in_sequence = True
            elif not in_sequence:
                current.append(code)
        return entries

    def pixels(self, byte):
        """The glyph for a byte as rows of booleans."""
        glyph = self.codes.get(byte, self.codes.get(0xFFFD))
        if glyph is None:
            return [[y in (0, self.height - 1) or x in (0, self.width - 1) for x in range(self.width)]
                    for y in range(self.height)]
        return [[bool(bits >> (self.row_bits - 1 - x) & 1) for x in range(self.width)] for bits in self.rows[glyph]]


def text_cells(transcript, columns, rows):
    """The grid of (byte, colour) the transcript leaves, None for an empty cell."""
    grid = [[None] * columns for _ in range(rows)]
    pos = {"row": 0, "col": 0}

    def next_row():
        pos["col"] = 0
        if pos["row"] + 1 < rows:
            pos["row"] += 1
            if pos["row"] + 1 < rows:
                grid[pos["row"] + 1] = [None] * columns
            return
        kept = min(rows // 2, TEXT_CELLS // columns)
        grid[:] = grid[rows - kept:] + [[None] * columns for _ in range(rows - kept)]
        pos["row"] = kept

    lines = transcript.split(b"\n")
    for number, line in enumerate(lines):
        last = number == len(lines) - 1
        opened = LOG_PREFIX.match(line)
        colour = next((c for word, c in LEVEL_COLOURS.items() if opened and line.startswith(word.encode())), None)
        for i, byte in enumerate(line):
            if byte == 0x09:
                pos["col"] = min(columns, (pos["col"] // 8 + 1) * 8)
                continue
            if pos["col"] == columns:
                next_row()
            grid[pos["row"]][pos["col"]] = (byte, colour if colour and i < PREFIX else GREY)
            pos["col"] += 1
        if not last:
            next_row()
    return grid


def render(transcript, font, width, height, top=0):
    """The expected screen as RGB bytes, row after row."""
    columns, rows = width // font.width, (height - top) // font.height
    grid = text_cells(transcript, columns, rows)
    cache = {}

    def cell_lines(cell):
        if cell not in cache:
            if cell is None:
                cache[cell] = [bytes(BLACK) * font.width] * font.height
            else:
                byte, colour = cell
                cache[cell] = [b"".join(bytes(colour if on else BLACK) for on in row) for row in font.pixels(byte)]
        return cache[cell]

    out = [bytes(BLACK) * width] * top
    pad = bytes(BLACK) * (width - columns * font.width)
    for cells in grid:
        drawn = [cell_lines(c) for c in cells]
        for y in range(font.height):
            out.append(b"".join(d[y] for d in drawn) + pad)
    out += [bytes(BLACK) * width] * (height - top - rows * font.height)
    return b"".join(out)


TERMINAL_CELL = (9, 16)  # a glyph of 8 pixels and one of spacing
ESCAPE = 0x1B


def terminal_grid(width, height, margin=0):
    """(columns, rows, left, top) of our loader's terminal: whole cells in
    what the margin leaves, centred on the screen."""
    cell_w, cell_h = TERMINAL_CELL
    columns, rows = max(0, width - 2 * margin) // cell_w, max(0, height - 2 * margin) // cell_h
    return columns, rows, (width - cell_w * columns) // 2, (height - cell_h * rows) // 2


def terminal_cells(text, columns, rows):
    """The grid of bytes the terminal's text leaves, None for an empty cell:
    a line feed starts the next row, a carriage return the row's start, a
    tab the next multiple of 8, a glyph past the last column the next row;
    past the last row everything moves up a row. Escape sequences and other
    controls draw nothing."""
    grid = [[None] * columns for _ in range(rows)]
    row = col = 0
    escape = None

    def next_row():
        nonlocal row, col
        col = 0
        if row + 1 < rows:
            row += 1
        else:
            grid.pop(0)
            grid.append([None] * columns)

    for byte in text:
        if escape == "esc":
            escape = "csi" if byte == ord("[") else None
        elif escape == "csi":
            if 0x40 <= byte <= 0x7E:
                escape = None
        elif byte == ESCAPE:
            escape = "esc"
        elif byte == 0x0A:
            next_row()
        elif byte == 0x0D:
            col = 0
        elif byte == 0x08:
            col = max(0, col - 1)
        elif byte == 0x09:
            col = min(columns - 1, (col // 8 + 1) * 8)
        elif byte >= 0x20 and byte != 0x7F:
            if col == columns:
                next_row()
            grid[row][col] = byte
            col += 1
    return grid


def render_terminal(text, font, width, height, margin=0):
    """The screen our loader's terminal leaves after `text` (its port 0xE9
    copy), as RGB bytes: grey glyphs in the left 8 pixels of their cells,
    everything else black."""
    columns, rows, left, top = terminal_grid(width, height, margin)
    cell_w, cell_h = TERMINAL_CELL
    screen = bytearray(bytes(BLACK) * (width * height))
    for r, cells in enumerate(terminal_cells(text, columns, rows)):
        for c, byte in enumerate(cells):
            if byte is None:
                continue
            for y, line in enumerate(font.pixels(byte)):
                at = ((top + r * cell_h + y) * width + left + c * cell_w) * 3
                screen[at:at + font.width * 3] = b"".join(bytes(GREY if on else BLACK) for on in line)
    return bytes(screen)


def with_rows_from(picture, below, width, rows):
    """`picture` with its first `rows` pixel rows taken from `below`."""
    cut = width * rows * 3
    return below[:cut] + picture[cut:]


VGA_TEXT_BUFFER = 0xB8000
VGA_TEXT_COLUMNS, VGA_TEXT_ROWS = 80, 25
VGA_TEXT_SIZE = VGA_TEXT_COLUMNS * VGA_TEXT_ROWS * 2
VGA_TEXT_CELL = (9, 16)  # QEMU draws text mode in 720x400 pixels
VGA_GREY = 0x07


def text_screen_differences(line, cells):
    """Where the BIOS text screen (80x25 character/attribute pairs) differs
    from `line` grey on black from the first cell, wrapping at the last
    column, every other cell a grey blank."""
    shown = line[:VGA_TEXT_COLUMNS * VGA_TEXT_ROWS - 1]
    found = []
    for i in range(VGA_TEXT_COLUMNS * VGA_TEXT_ROWS):
        want = (shown[i] if 0x20 <= shown[i] < 0x7F else ord("?")) if i < len(shown) else ord(" ")
        got_char, got_attr = cells[2 * i], cells[2 * i + 1]
        if (got_char, got_attr) != (want, VGA_GREY):
            found.append(f"cell row {i // VGA_TEXT_COLUMNS}, column {i % VGA_TEXT_COLUMNS}: expected "
                         f"{chr(want)!r} in {VGA_GREY:#04x}, screen {chr(got_char)!r} in {got_attr:#04x}")
    return found[:8] + ([f"... {len(found)} cells differ"] if len(found) > 8 else [])


def text_picture_differences(length, width, height, pixels):
    """Where a text-mode screendump has light outside the first `length`
    cells and the cursor's cell after them."""
    cell_w, cell_h = VGA_TEXT_CELL
    if (width, height) != (VGA_TEXT_COLUMNS * cell_w, VGA_TEXT_ROWS * cell_h):
        return [f"the screen is {width}x{height}, not the text mode's 720x400"]
    lit_cells, stray = set(), []
    for offset in range(0, len(pixels), 3):
        if pixels[offset:offset + 3] != bytes(BLACK):
            x, y = offset // 3 % width, offset // 3 // width
            cell = y // cell_h * VGA_TEXT_COLUMNS + x // cell_w
            lit_cells.add(cell)
            if cell > length and len(stray) < 4:
                stray.append(f"pixel ({x}, {y}) is lit, outside the text's cells")
    if not lit_cells:
        return ["the screen is black: no text on it"]
    return stray


class DefaultCell:
    """Cells to name differences by when no font is at hand."""
    width, height = 8, 16


def read_ppm(path):
    """(width, height, RGB bytes) of a binary PPM with 8-bit channels."""
    with open(path, "rb") as f:
        data = f.read()
    fields = re.match(rb"P6\s+(?:#.*\s+)*(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not fields or fields.group(3) != b"255":
        raise ValueError(f"{path}: not a binary PPM with 8-bit channels")
    width, height = int(fields.group(1)), int(fields.group(2))
    pixels = data[fields.end():fields.end() + width * height * 3]
    if len(pixels) != width * height * 3:
        raise ValueError(f"{path}: {len(pixels)} bytes of pixels for {width}x{height}")
    return width, height, pixels


def write_ppm(path, width, height, pixels):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height) + pixels)


def differences(expected, actual, width, font, top=0, limit=8):
    """Where two screens differ: a few lines naming the cells (row, column)."""
    if expected == actual:
        return []
    cells = {}
    for offset in range(0, len(expected), 3):
        if expected[offset:offset + 3] != actual[offset:offset + 3]:
            x, y = offset // 3 % width, offset // 3 // width
            key = ((y - top) // font.height if y >= top else "top margin", x // font.width)
            if key not in cells:
                cells[key] = (x, y, tuple(expected[offset:offset + 3]), tuple(actual[offset:offset + 3]))
    shown = [f"cell row {k[0]}, column {k[1]}: first at pixel ({x}, {y}): expected {e}, screen {a}"
             for k, (x, y, e, a) in list(cells.items())[:limit]]
    return [f"{len(cells)} cells differ"] + shown


def framebuffer_depth(transcript):
    """Framebuffer 0's bits per pixel, as the hand-off logs it."""
    found = re.search(rb"Framebuffer 0: \d+x\d+ (\d+) bpp", transcript)
    return int(found.group(1)) if found else None


def framebuffer_size(transcript):
    """The size of framebuffer 0, as the hand-off logs it."""
    found = re.search(rb"Framebuffer 0: (\d+)x(\d+) ", transcript)
    return (int(found.group(1)), int(found.group(2))) if found else None
