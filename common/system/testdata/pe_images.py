#!/usr/bin/python3
"""Writes small PE images for the import-list tests, and beside each the DLL
names pefile reads from it (imports, then delayed imports, one a line), as
import_list.sh does for the build's own programs. The images hold what the
linker here does not write: delayed imports, a PE32+ optional header of a
stated size beyond its directories, and tables and names on the first and
last bytes of a section's raw data. The build fails when pefile reads other
names than were written.
  pe_images.py IMAGE_DIR LIST_DIR
"""
import os
import struct
import sys

import pefile

FILE_ALIGNMENT = 0x200
SECTION_ALIGNMENT = 0x1000


def align(value, to):
    return (value + to - 1) // to * to


class Section:
    """One section's bytes, with RVAs of the things placed in it."""

    def __init__(self, name, rva, raw_size):
        self.name = name
        self.rva = rva
        self.data = bytearray(raw_size)
        self.used = 0

    def put(self, blob, at=None, even=True, advance=True):
        if at is None:
            at = self.used
        if even and at % 2:
            at += 1
        assert at + len(blob) <= len(self.data), "section too small"
        self.data[at:at + len(blob)] = blob
        if advance:
            self.used = max(self.used, at + len(blob))
        return self.rva + at


def import_section(rva, imports, delayed, wide, names_at_end):
    """Import descriptors at the section's first byte, then the delay-import
    descriptors, thunks and names; with `names_at_end` the last DLL name ends
    on the last byte of the raw data."""
    slot = 8 if wide else 4
    section = Section(b".idata", rva, FILE_ALIGNMENT)
    section.put(bytes(20 * (len(imports) + 1)), at=0)
    delay_table = section.put(bytes(32 * (len(delayed) + 1)))

    def thunks():
        hint = section.put(struct.pack("<H", 0) + b"Entry\0")
        table = section.put(struct.pack("<Q" if wide else "<I", hint) + bytes(slot))
        return table

    names = imports + delayed
    name_rvas = {}
    if names_at_end:
        last = names[-1].encode() + b"\0"
        name_rvas[len(names) - 1] = section.put(last, at=len(section.data) - len(last),
                                                even=False, advance=False)
    descriptors = bytearray()
    for i, dll in enumerate(imports):
        lookup, address = thunks(), thunks()
        if i not in name_rvas:
            name_rvas[i] = section.put(dll.encode() + b"\0")
        descriptors += struct.pack("<IIIII", lookup, 0, 0, name_rvas[i], address)
    section.put(bytes(descriptors), at=0)
    delay_descriptors = bytearray()
    for j, dll in enumerate(delayed):
        i = len(imports) + j
        lookup, address = thunks(), thunks()
        handle = section.put(bytes(slot))
        if i not in name_rvas:
            name_rvas[i] = section.put(dll.encode() + b"\0")
        delay_descriptors += struct.pack("<IIIIIIII", 1, name_rvas[i], handle, address, lookup,
                                         0, 0, 0)
    section.put(bytes(delay_descriptors), at=delay_table - rva)
    directories = {1: (rva, 20 * (len(imports) + 1))}
    if delayed:
        directories[13] = (delay_table, 32 * (len(delayed) + 1))
    return section, directories


def write_image(path, wide, imports, delayed, names_at_end=False, optional_padding=0):
    text = Section(b".text", SECTION_ALIGNMENT, FILE_ALIGNMENT)
    text.put(b"\xc3")  # ret
    idata, directories = import_section(2 * SECTION_ALIGNMENT, imports, delayed, wide,
                                        names_at_end)
    sections = [text, idata]

    nt_offset = 0x40
    directory_bytes = b"".join(struct.pack("<II", *directories.get(i, (0, 0)))
                               for i in range(16))
    optional_size = (112 if wide else 96) + len(directory_bytes) + optional_padding
    headers_size = align(nt_offset + 24 + optional_size + 40 * len(sections), FILE_ALIGNMENT)
    image_size = align(sections[-1].rva + len(sections[-1].data), SECTION_ALIGNMENT)

    machine, characteristics = (0x8664, 0x0022) if wide else (0x14C, 0x0102)
    file_header = struct.pack("<HHIIIHH", machine, len(sections), 0, 0, 0, optional_size,
                              characteristics)
    if wide:
        optional = struct.pack("<HBBIIIII", 0x20B, 2, 40, FILE_ALIGNMENT, FILE_ALIGNMENT * 2,
                               0, text.rva, text.rva)
        optional += struct.pack("<QII", 0x140000000, SECTION_ALIGNMENT, FILE_ALIGNMENT)
        optional += struct.pack("<HHHHHHIIIIHH", 4, 0, 0, 0, 5, 2, 0, image_size,
                                headers_size, 0, 3, 0)
        optional += struct.pack("<QQQQII", 0x200000, 0x1000, 0x100000, 0x1000, 0, 16)
    else:
        optional = struct.pack("<HBBIIIIII", 0x10B, 2, 40, FILE_ALIGNMENT, FILE_ALIGNMENT * 2,
                               0, text.rva, text.rva, idata.rva)
        optional += struct.pack("<III", 0x400000, SECTION_ALIGNMENT, FILE_ALIGNMENT)
        optional += struct.pack("<HHHHHHIIIIHH", 4, 0, 0, 0, 4, 0, 0, image_size,
                                headers_size, 0, 3, 0)
        optional += struct.pack("<IIIIII", 0x200000, 0x1000, 0x100000, 0x1000, 0, 16)
    optional += directory_bytes + bytes(optional_padding)
    assert len(optional) == optional_size

    table = b""
    raw = headers_size
    for section in sections:
        flags = 0x60000020 if section is text else 0xC0000040
        table += struct.pack("<8sIIIIIIHHI", section.name, len(section.data), section.rva,
                             len(section.data), raw, 0, 0, 0, 0, flags)
        raw += len(section.data)

    dos = bytearray(nt_offset)
    dos[0:2] = b"MZ"
    dos[60:64] = struct.pack("<I", nt_offset)
    image = bytes(dos) + b"PE\0\0" + file_header + optional + table
    image += bytes(headers_size - len(image))
    for section in sections:
        image += bytes(section.data)
    with open(path, "wb") as out:
        out.write(image)


def pefile_names(path):
    pe = pefile.PE(path)
    names = []
    for attribute in ("DIRECTORY_ENTRY_IMPORT", "DIRECTORY_ENTRY_DELAY_IMPORT"):
        for entry in getattr(pe, attribute, []):
            names.append(entry.dll.decode("ascii"))
    return names


IMAGES = [
    ("pe32_delayed.exe", dict(wide=False, imports=["KERNEL32.dll", "zn_first.dll"],
                              delayed=["WINMM.dll", "zn_delayed.dll"], names_at_end=True)),
    ("pe32plus_delayed.exe", dict(wide=True, imports=["KERNEL32.dll", "msvcrt.dll"],
                                  delayed=["zn_delayed64.dll"], names_at_end=True,
                                  optional_padding=16)),
    ("pe32plus_plain.exe", dict(wide=True, imports=["USER32.dll"], delayed=[])),
]


def main():
    image_dir, list_dir = sys.argv[1], sys.argv[2]
    os.makedirs(image_dir, exist_ok=True)
    os.makedirs(list_dir, exist_ok=True)
    for name, contents in IMAGES:
        path = os.path.join(image_dir, name)
        write_image(path, **contents)
        names = pefile_names(path)
        if names != contents["imports"] + contents["delayed"]:
            sys.exit("pefile reads %s as %s" % (name, names))
        with open(os.path.join(list_dir, name + ".txt"), "w", newline="\n") as out:
            out.write("".join(n + "\n" for n in names))


if __name__ == "__main__":
    main()
