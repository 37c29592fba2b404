"""Helpers shared by the Python fuzz targets.

The targets read their input with `Reader` rather than atheris's data
provider, so an input file means the same thing whether it is replayed under
the fuzzer, under plain CPython, or from a test.
"""
import os
import struct
import sys


class Reader:
    """Consumes an input byte string from the front; reads past the end
    give zeros, so every input is valid."""

    def __init__(self, data):
        self.data = bytes(data)
        self.pos = 0

    def remaining(self):
        return max(0, len(self.data) - self.pos)

    def take(self, n):
        n = max(0, n)
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def u8(self):
        chunk = self.take(1)
        return chunk[0] if chunk else 0

    def u16(self):
        return struct.unpack("<H", self.take(2).ljust(2, b"\0"))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4).ljust(4, b"\0"))[0]

    def below(self, n):
        """An integer in [0, n)."""
        if n <= 1:
            return 0
        return (self.u16() if n > 256 else self.u8()) % n

    def pick(self, seq):
        return seq[self.below(len(seq))]

    def flag(self):
        return bool(self.u8() & 1)

    def rest(self):
        return self.take(self.remaining())


def report_module():
    """Prints which build of the module is in use: the fuzz runs must see the
    sanitizer build, never the installed one."""
    import ruxa_cpp
    print("ruxa_cpp from", ruxa_cpp.__file__, file=sys.stderr)


def main(test_one_input, argv=None):
    """`--replay FILE...` runs each file through the target once, without
    libFuzzer; anything else goes to atheris/libFuzzer (which also replays
    plain file arguments)."""
    argv = list(sys.argv if argv is None else argv)
    report_module()
    if len(argv) > 1 and argv[1] == "--replay":
        for path in argv[2:]:
            names = ([os.path.join(path, n) for n in sorted(os.listdir(path))]
                     if os.path.isdir(path) else [path])
            for name in names:
                with open(name, "rb") as f:
                    test_one_input(f.read())
                print("replayed", name, file=sys.stderr)
        return
    import atheris
    atheris.Setup(argv, test_one_input)
    atheris.Fuzz()


class EvilKey:
    """A key that hashes like "bit10" and fails or mutates on comparison."""

    def __init__(self, owner, mode):
        self.owner, self.mode = owner, mode

    def __hash__(self):
        return hash("bit10")

    def __eq__(self, other):
        if self.mode == 0:
            raise RuntimeError("comparison refused")
        self.owner.clear()
        return False
