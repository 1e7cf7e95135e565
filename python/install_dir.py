"""Prints where `cmake --install` puts the Python package for a prefix,
as the Python that runs it looks: a virtual environment's own
site-packages, whatever the prefix; for /usr, Debian's dist-packages
where the Python is Debian's; its default directory where that lies in
the prefix (Debian's /usr/local/lib/pythonX.Y/dist-packages); else the
prefix's lib/pythonX.Y/site-packages.

Usage: python3 install_dir.py PREFIX
"""

import sys
import sysconfig

prefix = sys.argv[1].rstrip("/") or "/"
default = sysconfig.get_path("platlib")
if sys.prefix != sys.base_prefix:
    print(default)
elif prefix == "/usr" and "deb_system" in sysconfig.get_scheme_names():
    print(sysconfig.get_path("platlib", "deb_system"))
elif default.startswith(prefix + "/"):
    print(default)
else:
    print(sysconfig.get_path("platlib", "posix_prefix",
                             vars={"base": prefix, "platbase": prefix}))
