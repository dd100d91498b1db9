#!/usr/bin/python3
"""Makes the page's font: Inter's upright variable face (weights 100 to 900),
cut down to Latin, as WOFF2, and its licence text from the package's copyright
file.

usage: make_font.py SOURCE.ttf COPYRIGHT OUT.woff2 OUT-OFL.txt
"""
import sys

from fontTools import subset
from fontTools.ttLib import TTFont

# Basic Latin and Latin-1, the usual Latin extras, general punctuation, the
# arrows and the check mark that the page's texts use.
LATIN = (
    "U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,"
    "U+0308,U+0329,U+2000-206F,U+2074,U+20AC,U+2122,U+2190-2193,U+2212,"
    "U+2215,U+2713,U+FEFF,U+FFFD"
)


def licence_text(copyright_path):
    """The copyright line and the OFL body of a Debian machine-readable copyright file."""
    lines = open(copyright_path, encoding="utf-8").read().splitlines()
    holder = next((l.split(":", 1)[1].strip() for l in lines if l.startswith("Copyright:")), "")
    start = next(i for i, l in enumerate(lines) if l.strip() == "License: OFL-1.1")
    body = []
    for line in lines[start + 1:]:
        if not line.startswith(" "):
            break
        text = line[1:]
        body.append("" if text.strip() == "." else text)
    head = [f"Copyright (c) {holder}", "",
            "This Font Software is licensed under the SIL Open Font License, Version 1.1.",
            "This license is copied below, and is also available with a FAQ at:",
            "https://openfontlicense.org", "", "-" * 59,
            "SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007", "-" * 59, ""]
    return "\n".join(head + body).rstrip() + "\n"


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__)
    source, copyright_path, out_font, out_licence = argv[1:]
    options = subset.Options()
    options.flavor = "woff2"
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.notdef_outline = True
    font = TTFont(source)
    sub = subset.Subsetter(options)
    sub.populate(unicodes=subset.parse_unicodes(LATIN))
    sub.subset(font)
    font.flavor = "woff2"
    font.save(out_font)
    with open(out_licence, "w", encoding="utf-8") as f:
        f.write(licence_text(copyright_path))


if __name__ == "__main__":
    main(sys.argv)
