#!/usr/bin/env python3
"""Packs files into a ZIP that depends on their names and bytes alone.

    make_zip.py ZIP EPOCH TOP FILE...

Each file goes in as TOP/NAME, in the order of the names, with mode 0644,
the time EPOCH (seconds since 1970, UTC; 1980 at the earliest, as a ZIP
holds no earlier time) and no extra fields: no owner, no access time.
"""

import os
import sys
import time
import zipfile


def main():
    zip_path, epoch, top, files = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    when = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(zip_path, "w") as archive:
        for path in sorted(files, key=os.path.basename):
            entry = zipfile.ZipInfo(f"{top}/{os.path.basename(path)}", date_time=when)
            entry.create_system = 3  # Unix, so that the mode below is read
            entry.external_attr = 0o100644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                archive.writestr(entry, f.read(), compresslevel=9)


if __name__ == "__main__":
    main()
