"""Writes a TrueType font that declares the Simplified Chinese (GB2312)
character set and has a glyph for each of its Chinese characters, but none
for Latin letters, digits or punctuation: make_han_font.py <family> <out.ttf>.
Such a font, where the system has it, is the one a font asked for by that
character set alone may get; text outside the Chinese characters then comes
out as rows of boxes (.notdef)."""
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

GB2312_CODE_PAGE = 1 << 18  # ulCodePageRange1
CJK_UNIFIED_IDEOGRAPHS = 1 << (59 - 32)  # ulUnicodeRange2


def box(width, inset):
    pen = TTGlyphPen(None)
    pen.moveTo((inset, 0))
    pen.lineTo((inset, 700))
    pen.lineTo((width - inset, 700))
    pen.lineTo((width - inset, 0))
    pen.closePath()
    return pen.glyph()


def gb2312_hanzi():
    """The 6763 Chinese characters of GB2312 (rows 16 to 87)."""
    found = []
    for lead in range(0xB0, 0xF8):
        for trail in range(0xA1, 0xFF):
            try:
                found.append(ord(bytes([lead, trail]).decode("gb2312")))
            except UnicodeDecodeError:
                pass
    return found


def main():
    family, out = sys.argv[1], sys.argv[2]
    builder = FontBuilder(1000, isTTF=True)
    builder.setupGlyphOrder([".notdef", "han"])
    builder.setupCharacterMap({code: "han" for code in gb2312_hanzi()})
    builder.setupGlyf({".notdef": box(500, 50), "han": box(1000, 100)})
    builder.setupHorizontalMetrics({".notdef": (500, 50), "han": (1000, 100)})
    builder.setupHorizontalHeader(ascent=880, descent=-120)
    builder.setupNameTable({"familyName": family, "styleName": "Regular"})
    builder.setupOS2(sTypoAscender=880, sTypoDescender=-120, usWinAscent=880, usWinDescent=120,
                     ulCodePageRange1=GB2312_CODE_PAGE, ulCodePageRange2=0,
                     ulUnicodeRange1=0, ulUnicodeRange2=CJK_UNIFIED_IDEOGRAPHS,
                     ulUnicodeRange3=0, ulUnicodeRange4=0)
    builder.setupPost()
    builder.save(out)


if __name__ == "__main__":
    main()
