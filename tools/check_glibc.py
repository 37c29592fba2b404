"""Check that a release build of the module would keep the manylinux tag that
README.md states, from a build made on this machine:

    python tools/check_glibc.py FILE...
    python tools/check_glibc.py --wheel-tag WHEEL

FILE is a built module (.so) or a wheel (.whl), whose extension modules are
checked. With --wheel-tag, the platform tag in the name of a repaired WHEEL
must ask for no newer glibc than the tag README.md states (the release
script's last word on the tag). The libraries that a repaired wheel bundles (in its *.libs folder)
are not: the release wheel bundles those of the release root instead.

The release wheel is compiled against an older glibc (RELEASE_ROOT_GLIBC)
than this machine's, and its tag follows the newest glibc symbol version that
the module binds. The versions bound by a build made here say nothing about
that: the linker binds each name to the newest version of it that this
machine's C library defines, such as pthread_create@GLIBC_2.34 where the
name moved from libpthread into libc in glibc 2.34. What the release build
binds follows from the names instead. glibc never drops a symbol version:
when a name gets a new one, the old one stays beside it for the programs
linked before. So for each undefined name that the module binds to a
GLIBC_* version, the check lists the versions under which this machine's C
library (libc.so.6, libm.so.6, libpthread.so.0, libdl.so.2, librt.so.1,
ld-linux-x86-64.so.2, as ldconfig or the standard folders find them) defines
it; the newest of those no newer than RELEASE_ROOT_GLIBC is the one that the
release root's C library offers new programs, and the release build binds:

- when there is none (every version of the name is newer than
  RELEASE_ROOT_GLIBC, say __libc_single_threaded, 2.32, or fstat, 2.33), the
  name is there only because this machine's newer headers and C++ runtime
  asked for it (a newer libstdc++ reads __libc_single_threaded; newer C
  library headers call fstat where older ones called __fxstat). The release
  root's headers and runtime cannot ask for a name that its C library lacks:
  the release build does not bind it, and it is ignored;
- when it is newer than the glibc of the tag, the release build binds it
  and its tag rises: the name is reported, and the check fails. Most often the
  name is newer than the tag's glibc (pthread_cond_clockwait, whose oldest
  version is 2.30); it may also be an old name with a newer version (exp,
  versions 2.2.5 and 2.29: the old one is left for old programs only);
- else the release build stays within the tag.

Prints one line per finding, or one line naming FILE and the tag when FILE
has none. Exits 0 when every FILE passes, 1 on a finding, 2 on a usage error
or when the check cannot be made (no readelf, no C library, no tag in
README.md). Needs the standard library and readelf (binutils)."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

README = Path(__file__).resolve().parents[1] / "README.md"

# The glibc of the Debian 11 root in which tools/release_wheel.sh compiles the
# release wheel.
RELEASE_ROOT_GLIBC = (2, 31)

# The files of the C library, whose symbols the module may bind.
C_LIBRARIES = ("libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
               "ld-linux-x86-64.so.2")
# Where they lie when ldconfig does not say.
LIBRARY_FOLDERS = ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64", "/usr/lib64")


class CheckError(Exception):
    """The check cannot be made; the message says why."""


def show(version):
    return ".".join(map(str, version))


def stated_tag(readme=README):
    """The manylinux tag that README.md states ("today `manylinux_2_17_x86_64`")
    and the glibc version in it, (2, 17)."""
    try:
        text = readme.read_text(encoding="utf-8")
    except OSError as e:
        raise CheckError(f"cannot read {readme}: {e.strerror}") from None
    found = re.search(r"today\s+`(manylinux_(\d+)_(\d+)_x86_64)`", text)
    if found is None:
        raise CheckError(f"{readme} states no tag: it must say \"today `manylinux_X_Y_x86_64`\"")
    return found[1], (int(found[2]), int(found[3]))


def glibc_version(version):
    """(2, 30) for "GLIBC_2.30", None for versions of other libraries and
    for GLIBC_PRIVATE."""
    found = re.fullmatch(r"GLIBC_(\d+(?:\.\d+)*)", version)
    return tuple(map(int, found[1].split("."))) if found else None


def readelf(*args):
    program = shutil.which("readelf")
    if program is None:
        raise CheckError("readelf (binutils) is not installed")
    done = subprocess.run([program, *args], capture_output=True, text=True,
                          env={**os.environ, "LC_ALL": "C"})
    if done.returncode != 0:
        raise CheckError(f"readelf {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


def glibc_symbols(path, undefined):
    """(name, version) of each dynamic symbol of the ELF file at `path` that
    is undefined (undefined=True) or defined there, with a glibc version."""
    for line in readelf("--dyn-syms", "--wide", str(path)).splitlines():
        # Num: Value Size Type Bind Vis Ndx Name[@[@]Version] [(index)]
        fields = line.split()
        if len(fields) < 8 or not fields[0].endswith(":") or "@" not in fields[7]:
            continue
        if (fields[6] == "UND") != undefined:
            continue
        name, _, version = fields[7].partition("@")
        version = glibc_version(version.lstrip("@"))
        if version is not None:
            yield name, version


def find_c_libraries():
    """The paths of this machine's C library files."""
    found = {}
    ldconfig = shutil.which("ldconfig") or next(
        (p for p in ("/sbin/ldconfig", "/usr/sbin/ldconfig") if os.access(p, os.X_OK)), None)
    if ldconfig is not None:
        listing = subprocess.run([ldconfig, "-p"], capture_output=True, text=True,
                                 env={**os.environ, "LC_ALL": "C"}).stdout
        for line in listing.splitlines():
            # "\tlibc.so.6 (libc6,x86-64) => /lib/x86_64-linux-gnu/libc.so.6"
            entry = re.fullmatch(r"\s*(\S+) \(([^)]*)\) => (\S+)", line)
            if entry and entry[1] in C_LIBRARIES and "x86-64" in entry[2]:
                found.setdefault(entry[1], entry[3])
    for name in C_LIBRARIES:
        for folder in LIBRARY_FOLDERS:
            if name not in found and os.path.isfile(os.path.join(folder, name)):
                found[name] = os.path.join(folder, name)
    if "libc.so.6" not in found:
        raise CheckError("cannot find this machine's libc.so.6")
    return list(found.values())


def c_library_versions():
    """Each name that this machine's C library defines, with the set of glibc
    versions under which it does."""
    versions = {}
    for library in find_c_libraries():
        for name, version in glibc_symbols(library, undefined=False):
            versions.setdefault(name, set()).add(version)
    return versions


def findings(module, label, tag, tag_glibc, versions):
    """The lines that report the names of `module` that a release build would
    bind with a glibc version newer than the tag's."""
    lines = []
    for name, bound in sorted(set(glibc_symbols(module, undefined=True))):
        if name not in versions:
            lines.append(f"{label}: {name} (bound as GLIBC_{show(bound)}) is not in this "
                         f"machine's C library: cannot tell which version a release build binds")
            continue
        release = max((v for v in versions[name] if v <= RELEASE_ROOT_GLIBC), default=None)
        if release is not None and release > tag_glibc:
            lines.append(f"{label}: {name} would be bound as GLIBC_{show(release)} (here as "
                         f"GLIBC_{show(bound)}) by a release build on glibc "
                         f"{show(RELEASE_ROOT_GLIBC)}, beyond the glibc {show(tag_glibc)} "
                         f"of {tag}")
    return lines


# The legacy manylinux tags and the glibc each stands for.
LEGACY_TAGS = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}


def wheel_tag_finding(path, tag, tag_glibc):
    """The line that reports a wheel whose file name's platform tags all ask
    for a newer glibc than the tag's, or None. A repaired wheel names its
    oldest tag and the legacy aliases of it."""
    platforms = path.name.removesuffix(".whl").split("-")[-1].split(".")
    wanted = []
    for platform in platforms:
        found = re.fullmatch(r"manylinux_(\d+)_(\d+)_x86_64", platform)
        legacy = LEGACY_TAGS.get(platform.removesuffix("_x86_64"))
        if found:
            wanted.append((int(found[1]), int(found[2])))
        elif legacy:
            wanted.append(legacy)
    if not wanted:
        return f"{path}: its platform tag {'.'.join(platforms)} is no manylinux tag"
    if min(wanted) > tag_glibc:
        return (f"{path}: tagged for glibc {show(min(wanted))}, newer than the glibc "
                f"{show(tag_glibc)} of {tag} that README.md states")
    return None


def modules_of(path, folder):
    """(label, path) of the modules that FILE `path` is or holds; those of a
    wheel are written into `folder`."""
    if path.suffix == ".so":
        return [(str(path), path)]
    try:
        with zipfile.ZipFile(path) as wheel:
            members = [m for m in wheel.namelist()
                       if m.endswith(".so") and not m.split("/")[0].endswith(".libs")]
            if not members:
                raise CheckError(f"{path} holds no extension module")
            modules = []
            for i, member in enumerate(members):
                target = Path(folder) / f"{i}-{Path(member).name}"
                target.write_bytes(wheel.read(member))
                modules.append((f"{path}!{member}", target))
            return modules
    except (OSError, zipfile.BadZipFile) as e:
        raise CheckError(f"cannot read the wheel {path}: {e}") from None


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Report the C library symbols of built modules that a release build "
                    "would bind beyond the glibc of the manylinux tag in README.md.")
    parser.add_argument("files", metavar="FILE", nargs="+", type=Path,
                        help="a built module (.so) or a wheel (.whl)")
    parser.add_argument("--wheel-tag", action="store_true",
                        help="check the platform tag in the name of each repaired wheel instead")
    args = parser.parse_args(argv)
    for path in args.files:
        if path.suffix not in (".so", ".whl") or not path.is_file():
            parser.error(f"{path}: not a .so or .whl file")
    try:
        tag, tag_glibc = stated_tag()
        if args.wheel_tag:
            lines = [wheel_tag_finding(path, tag, tag_glibc) for path in args.files]
            for path, line in zip(args.files, lines):
                print(line or f"{path}: within {tag}")
            return 1 if any(lines) else 0
        versions = c_library_versions()
        failed = False
        for path in args.files:
            with tempfile.TemporaryDirectory() as folder:
                lines = []
                for label, module in modules_of(path, folder):
                    lines += findings(module, label, tag, tag_glibc, versions)
            for line in lines:
                print(line)
            if lines:
                failed = True
            else:
                print(f"{path}: within {tag}")
    except CheckError as e:
        print(f"check_glibc: {e}", file=sys.stderr)
        return 2
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
