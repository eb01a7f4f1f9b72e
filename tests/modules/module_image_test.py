"""Reads a built gauge module with an independent PE reader and checks what the host relies on:
exports, no imports, sections, relocations, the version resource and every record's bytes.

Usage: module_image_test.py MODULE.gau GAUGE [unittest options]
The expected values are the gauges' published tables, typed here independently of the sources.
"""
import struct
import sys
import unittest

import pefile

MODULE_PATH = None
GAUGE = None

HEADER_ROUTINES = ("query", "install", "initialize", "update", "generate", "draw", "kill")

# Per gauge: name, tree shape, pivot, needle variables, tables and mouse list.
GAUGES = {
    "dualtach": {
        "pivot": (150, 149),
        # (side, variableId, calibration points (x, y, value))
        "needles": {
            "left": (135, [(90, 223, 500), (70, 203, 1000), (58, 176, 1500), (54, 149, 2000),
                           (60, 125, 2500), (69, 99, 3000), (90, 80, 3500)]),
            "right": (170, [(210, 77, 3500), (231, 96, 3000), (240, 122, 2500), (246, 146, 2000),
                            (242, 173, 1500), (230, 200, 1000), (210, 220, 500)]),
        },
        # Children lists, by element: the dial holds both needles, left first.
        "tree": {"dial": ["left", "right"], "left": None, "right": None},
        # (kind, box, tooltip)
        "mouse": [(1, (0, 0, 0, 0), 0xA020), (3, (0, 0, 0, 0), 0), (0, (0, 0, 0, 0), 0)],
        "scalers": [154, 189],
    },
    "dualpres": {
        "pivot": (151, 148),
        "needles": {
            "left": (152, [(91, 221, 5), (76, 199, 10), (64, 174, 15), (60, 149, 20),
                           (66, 127, 25), (76, 104, 30), (93, 84, 35), (111, 69, 40)]),
            "right": (187, [(191, 66, 40), (209, 81, 35), (226, 101, 30), (236, 124, 25),
                            (242, 146, 20), (238, 171, 15), (226, 196, 10), (211, 218, 5)]),
        },
        # A chain: the dial's child is the right needle, whose child is the left needle.
        "tree": {"dial": ["right"], "right": ["left"], "left": None},
        "mouse": [(1, (0, 0, 0, 0), 0), (1, (0, 0, 302, 302), 0xA021), (3, (0, 0, 0, 0), 0),
                  (3, (0, 0, 0, 0), 0), (0, (0, 0, 0, 0), 0)],
        "scalers": [],
    },
}

SCN_EXECUTE = 0x20000000
SCN_WRITE = 0x80000000


class ModuleImage:
    """The module as its bytes say, addressed by virtual address at the preferred base."""

    def __init__(self, path):
        self.pe = pefile.PE(path)
        self.base = self.pe.OPTIONAL_HEADER.ImageBase

    def section_of(self, va):
        rva = va - self.base
        for section in self.pe.sections:
            if section.VirtualAddress <= rva < section.VirtualAddress + section.Misc_VirtualSize:
                return section
        return None

    def read(self, va, size):
        data = self.pe.get_data(va - self.base, size)
        if len(data) != size:
            raise AssertionError(f"read of {size} bytes at {va:#x} ran off the image")
        return data

    def words(self, va, count):
        return list(struct.unpack_from(f"<{count}I", self.read(va, 4 * count)))

    def signed(self, va, count):
        return list(struct.unpack_from(f"<{count}i", self.read(va, 4 * count)))

    def double(self, va):
        return struct.unpack_from("<d", self.read(va, 8))[0]

    def pointer_list(self, va):
        """A null-terminated list of addresses, without the null."""
        entries = []
        while True:
            (entry,) = self.words(va + 4 * len(entries), 1)
            if entry == 0:
                return entries
            entries.append(entry)
            if len(entries) > 16:
                raise AssertionError(f"pointer list at {va:#x} has no end")

    def exports(self):
        return {s.name.decode(): s for s in self.pe.DIRECTORY_ENTRY_EXPORT.symbols}

    def relocated(self):
        """Virtual addresses of every 32-bit word the base relocations name."""
        found = set()
        for block in getattr(self.pe, "DIRECTORY_ENTRY_BASERELOC", []):
            for entry in block.entries:
                if entry.type == pefile.RELOCATION_TYPE["IMAGE_REL_BASED_HIGHLOW"]:
                    found.add(self.base + entry.rva)
        return found


class ModuleImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = ModuleImage(MODULE_PATH)
        cls.gauge = GAUGES[GAUGE]
        exports = cls.image.exports()
        cls.linkage = cls.image.base + exports["Linkage"].address
        cls.import_table = cls.image.base + exports["ImportTable"].address
        cls.header = cls.image.words(cls.linkage + 24, 1)[0]
        (cls.dial,) = cls.image.pointer_list(cls.image.words(cls.header + 8, 1)[0])
        # Walk the tree: every element reached from the dial, by role.
        cls.elements = {"dial": cls.dial}
        cls._walk("dial", cls.gauge["tree"])

    @classmethod
    def _walk(cls, role, tree):
        children = cls.image.words(cls.elements[role] + 40, 1)[0]
        if tree[role] is None:
            return
        addresses = cls.image.pointer_list(children)
        for child_role, address in zip(tree[role], addresses):
            cls.elements[child_role] = address
            cls._walk(child_role, tree)

    def in_writable_data(self, va, what):
        section = self.image.section_of(va)
        self.assertIsNotNone(section, f"{what} at {va:#x} lies outside every section")
        self.assertTrue(section.Characteristics & SCN_WRITE, f"{what} is not in writable data")
        self.assertFalse(section.Characteristics & SCN_EXECUTE, f"{what} is in executable code")
        self.assertEqual(va % 8, 0, f"{what} at {va:#x} is not on an 8-byte boundary")

    def in_code(self, va, what):
        section = self.image.section_of(va)
        self.assertIsNotNone(section, f"{what} at {va:#x} lies outside every section")
        self.assertTrue(section.Characteristics & SCN_EXECUTE, f"{what} is not in code")

    def test_exports_exactly_the_two_records(self):
        directory = self.image.pe.DIRECTORY_ENTRY_EXPORT
        self.assertEqual(self.image.pe.get_string_at_rva(directory.struct.Name).decode(),
                         f"{GAUGE}.gau")
        self.assertEqual(directory.struct.Base, 1)
        self.assertEqual(directory.struct.NumberOfFunctions, 2)
        self.assertEqual(directory.struct.NumberOfNames, 2)
        self.assertEqual([(s.ordinal, s.name.decode()) for s in directory.symbols],
                         [(1, "ImportTable"), (2, "Linkage")])
        for symbol in directory.symbols:
            self.assertIsNone(symbol.forwarder)
            self.in_writable_data(self.image.base + symbol.address, symbol.name.decode())

    def test_imports_nothing(self):
        directories = self.image.pe.OPTIONAL_HEADER.DATA_DIRECTORY
        for entry in ("IMAGE_DIRECTORY_ENTRY_IMPORT", "IMAGE_DIRECTORY_ENTRY_IAT",
                      "IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT", "IMAGE_DIRECTORY_ENTRY_TLS"):
            index = pefile.DIRECTORY_ENTRY[entry]
            self.assertEqual((directories[index].VirtualAddress, directories[index].Size), (0, 0),
                             entry)

    def test_image_is_a_relocatable_32_bit_library(self):
        pe = self.image.pe
        self.assertEqual(pe.FILE_HEADER.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"])
        self.assertTrue(pe.FILE_HEADER.Characteristics & 0x2000, "not marked as a library")
        self.assertFalse(pe.FILE_HEADER.Characteristics & 0x0001, "relocations stripped")
        self.assertTrue(pe.OPTIONAL_HEADER.DllCharacteristics & 0x0040, "not dynamic-base")
        self.assertEqual(pe.FILE_HEADER.TimeDateStamp, 0, "a time stamp spoils reproducibility")
        self.in_code(self.image.base + pe.OPTIONAL_HEADER.AddressOfEntryPoint, "entry point")

    def test_asks_for_windows_4_and_carries_its_checksum(self):
        # A loader of the panel system's era refuses an image that asks for a newer system, and
        # may check the checksum of a library it loads.
        header = self.image.pe.OPTIONAL_HEADER
        self.assertEqual((header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion),
                         (4, 0), "operating-system version")
        self.assertEqual((header.MajorSubsystemVersion, header.MinorSubsystemVersion), (4, 0),
                         "subsystem version")
        self.assertNotEqual(header.CheckSum, 0, "no checksum")
        self.assertEqual(header.CheckSum, self.image.pe.generate_checksum(), "wrong checksum")

    def test_no_section_is_both_writable_and_executable(self):
        for section in self.image.pe.sections:
            flags = section.Characteristics
            self.assertFalse(flags & SCN_WRITE and flags & SCN_EXECUTE, section.Name)

    def test_version_resource(self):
        pe = self.image.pe
        versions = [(t.id, e.id, l.id) for t in pe.DIRECTORY_ENTRY_RESOURCE.entries if t.id == 16
                    for e in t.directory.entries for l in e.directory.entries]
        self.assertEqual(versions, [(16, 1, 0x0409)])
        fixed = pe.VS_FIXEDFILEINFO[0]
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (0x00010000, 0))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), (0x00010000, 0))
        self.assertEqual((fixed.FileFlagsMask, fixed.FileFlags), (0x3F, 0))
        self.assertEqual((fixed.FileOS, fixed.FileType, fixed.FileSubtype), (0x00010004, 1, 0))
        self.assertEqual((fixed.FileDateMS, fixed.FileDateLS), (0, 0))
        infos = {info.Key.decode(): info for info in pe.FileInfo[0]}
        (table,) = infos["StringFileInfo"].StringTable
        self.assertEqual(table.LangID.decode().lower(), "040904b0")
        self.assertEqual(list(table.entries), [b"CompanyName", b"ProductName"])
        self.assertTrue(table.entries[b"CompanyName"].strip())
        self.assertEqual(table.entries[b"ProductName"].decode(), GAUGE)
        (translation,) = infos["VarFileInfo"].Var
        self.assertEqual(translation.entry, {b"Translation": "0x0409 0x04b0"})

    def test_resources_are_the_two_bitmaps_and_the_version(self):
        # (type, id, language, size): the dial and the needle as the host loads them, each a
        # 40-byte header, 256 colours and the padded rows (302 x 304 bytes, 13 x 92 bytes), with
        # no file header.
        found = [(t.id, e.id, l.id, l.data.struct.Size)
                 for t in self.image.pe.DIRECTORY_ENTRY_RESOURCE.entries
                 for e in t.directory.entries for l in e.directory.entries]
        version = [r for r in found if r[0] == 16]
        self.assertEqual(len(version), 1)
        self.assertEqual([r for r in found if r[0] != 16],
                         [(2, 4096, 0x0409, 92872), (2, 8192, 0x0409, 2260)])

    def test_linkage(self):
        self.in_writable_data(self.linkage, "Linkage")
        module_id, init, deinit, *reserved, gauge, end = self.image.words(self.linkage, 8)
        self.assertEqual(module_id, 0x13)
        self.in_code(init, "ModuleInit")
        self.in_code(deinit, "ModuleDeinit")
        self.assertEqual(reserved, [0, 0, 0])
        self.assertEqual(end, 0)
        self.in_writable_data(gauge, "GaugeHeader")

    def test_import_table_waits_for_the_host(self):
        self.in_writable_data(self.import_table, "ImportTable")
        self.assertEqual(self.image.words(self.import_table, 4), [0x0F, 0, 0, 0])

    def test_gauge_header(self):
        words = self.image.words(self.header, 22)
        self.assertEqual(words[0], 610)
        name = self.image.read(words[1], 16)
        self.in_writable_data(words[1], "gauge name")
        self.assertEqual(name, GAUGE.encode() + bytes(8))
        self.in_writable_data(words[2], "element list")
        routines = dict(zip(HEADER_ROUTINES, words[3:10]))
        for routine, address in routines.items():
            self.in_code(address, f"{routine} routine")
        self.assertEqual(len(set(routines.values())), 7, "routines share an address")
        self.assertEqual(words[10], 0)
        self.assertEqual(words[11], 100)
        self.assertEqual(words[12:22], [0] * 10)

    def test_element_tree(self):
        for role, address in self.elements.items():
            with self.subTest(element=role):
                self.in_writable_data(address, role)
                children = self.image.words(address + 40, 1)[0]
                expected = self.gauge["tree"][role]
                if expected is None:
                    self.assertEqual(children, 0, "a childless element has a null child list")
                else:
                    self.in_writable_data(children, f"child list of {role}")
                    self.assertEqual(self.image.pointer_list(children),
                                     [self.elements[c] for c in expected])
        self.assertEqual(set(self.elements), {"dial", "left", "right"})

    def check_element_header(self, address, kind, bitmap, anchor, bitmap_anchor, flags):
        words = self.image.words(address, 15)
        signed = self.image.signed(address, 15)
        self.assertEqual(words[0], kind)
        self.assertEqual(words[1], bitmap)
        self.assertEqual(tuple(signed[2:4]), anchor)
        self.assertEqual(words[4:6], [0, 0], "lastAnchor is the host's")
        self.assertEqual(tuple(signed[6:8]), bitmap_anchor)
        self.assertEqual(words[8], self.header, "ownerGauge")
        self.assertEqual(words[9], 0, "backLink")
        self.assertEqual(words[11], 0, "failureRecord")
        self.assertEqual(words[12], flags, "drawFlags")
        self.assertEqual(words[13:15], [0, 0], "specialFlags and reserved")

    def test_dial_element(self):
        self.check_element_header(self.dial, 0, 4096, (0, 0), (0, 0), 0x4001)
        self.assertEqual(self.image.words(self.dial + 60, 5), [0] * 5, "loadedImage and the rest")

    def test_needle_elements(self):
        for side, (variable, table) in self.gauge["needles"].items():
            with self.subTest(needle=side):
                needle = self.elements[side]
                self.check_element_header(needle, 1, 8192, self.gauge["pivot"], (0, 6), 0x4003)
                words = self.image.words(needle, 56)
                self.assertEqual(words[15], variable, "variableId")
                self.assertEqual(words[16:22], [0] * 6, "the rest of the ModuleVar is the host's")
                self.in_code(words[22], "valueRoutine")
                self.assertEqual(words[23:28], [0] * 5)
                self.assertEqual(words[29], len(table), "calibrationCount")
                self.assertEqual(words[30], 360, "maxTurnRate")
                self.assertEqual(words[31:56], [0] * 25)
                self.in_writable_data(words[28], f"{side} calibration table")
                self.check_table(words[28], table)
        routines = [self.image.words(self.elements[s] + 88, 1)[0] for s in ("left", "right")]
        self.assertNotEqual(routines[0], routines[1], "each needle names its own routine")

    def check_table(self, address, table):
        for index, (x, y, value) in enumerate(table):
            entry = address + 24 * index
            self.assertEqual(tuple(self.image.signed(entry, 2)), (x, y), f"entry {index} point")
            self.assertEqual(self.image.double(entry + 8), float(value), f"entry {index} value")
            self.assertEqual(self.image.words(entry + 16, 2), [0, 0], f"entry {index} host words")

    def test_mouse_list(self):
        # The list is the one the install routine hands over; find it by its bytes in the data,
        # since only code refers to it.
        expected = b"".join(
            struct.pack("<I4iiI4I", kind, *box, -1, tooltip, 0, 0, 0, 0)
            for kind, box, tooltip in self.gauge["mouse"])
        self.assertEqual(len(expected), 44 * len(self.gauge["mouse"]))
        data_va, data = self.writable_data()
        offset = data.find(expected)
        self.assertGreaterEqual(offset, 0, "no mouse list with the gauge's records in the data")
        self.in_writable_data(data_va + offset, "mouse list")

    def test_scaler_records(self):
        if not self.gauge["scalers"]:
            self.skipTest(f"{GAUGE} reads no further variable")
        data_va, data = self.writable_data()
        for variable in self.gauge["scalers"]:
            with self.subTest(variable=variable):
                record = struct.pack("<I", variable) + bytes(24)
                found = [o for o in range(0, len(data) - 27, 8) if data[o:o + 28] == record]
                self.assertEqual(len(found), 1, "one free-standing ModuleVar per scaler, aligned")
                self.in_writable_data(data_va + found[0], f"scaler {variable}")

    def writable_data(self):
        (section,) = [s for s in self.image.pe.sections
                      if s.Characteristics & SCN_WRITE and not s.Name.startswith(b".rsrc")]
        return self.image.base + section.VirtualAddress, section.get_data()

    def test_record_pointers_are_relocated(self):
        relocated = self.image.relocated()
        fields = [self.linkage + 4, self.linkage + 8, self.linkage + 24]
        fields += [self.header + 4 + 4 * i for i in range(9)]
        fields.append(self.image.words(self.header + 8, 1)[0])  # the element list's entry
        for role, address in self.elements.items():
            fields += [address + 32]
            if self.gauge["tree"][role] is not None:
                fields.append(address + 40)
                children = self.image.words(address + 40, 1)[0]
                fields += [children + 4 * i for i in range(len(self.gauge["tree"][role]))]
        for side in ("left", "right"):
            fields += [self.elements[side] + 88, self.elements[side] + 112]
        missing = [hex(f) for f in fields if f not in relocated]
        self.assertEqual(missing, [], "pointer fields without a base relocation")
        # Zero words must not be relocated, or a moved module would hold garbage there.
        self.assertNotIn(self.import_table + 4, relocated)
        self.assertNotIn(self.dial + 60, relocated)


def main():
    global MODULE_PATH, GAUGE
    if len(sys.argv) < 3 or sys.argv[2] not in GAUGES:
        sys.exit(f"usage: {sys.argv[0]} MODULE.gau {{{'|'.join(GAUGES)}}} [unittest options]")
    MODULE_PATH, GAUGE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])


if __name__ == "__main__":
    main()
