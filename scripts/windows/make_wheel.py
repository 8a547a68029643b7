"""Packs the cross-built Windows module, the toolkit and its compiled helpers (the
tyvo_scan_placement.dll and tyvo_lag_sums.dll built beside the module) into an abi3 wheel.

The metadata comes from the project's own build backend (its PEP 517
metadata hook, which builds nothing), so the wheel carries exactly the name,
version, dependencies and console scripts that `pip install .` gives on
Linux; only the binary and the platform tag differ.

    python3 scripts/windows/make_wheel.py build/windows/tyvo_suite.pyd dist
"""

import base64
import email.parser
import hashlib
import pathlib
import sys
import tempfile
import zipfile

from scikit_build_core import build

ROOT = pathlib.Path(__file__).resolve().parents[2]
TAG = "cp39-abi3-win_amd64"
# The toolkit's ctypes libraries, where the Linux wheel's install rules put them.
HELPERS = {"tyvo_scan_placement.dll": "tyvo_tools/flim", "tyvo_lag_sums.dll": "tyvo_tools/fcs"}


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def windows_wheel_file(text: str) -> str:
    """The backend's WHEEL file with the Windows tag in place of its own.

    The file is an email-style header block: the blank line ending it must stay
    last, or the tag would become body text that installers never read.
    """
    lines = [line for line in text.splitlines() if line.strip() and not line.startswith("Tag:")]
    result = "\n".join(lines + [f"Tag: {TAG}"]) + "\n"
    parsed = email.parser.HeaderParser().parsestr(result)
    if parsed.get_all("Tag") != [TAG] or parsed.get_payload().strip():
        raise SystemExit(f"WHEEL file not as expected:\n{result}")
    return result


def main(module: pathlib.Path, out_folder: pathlib.Path) -> pathlib.Path:
    with tempfile.TemporaryDirectory() as metadata_folder:
        dist_info = pathlib.Path(metadata_folder, build.prepare_metadata_for_build_wheel(metadata_folder))
        files = {}
        files[module.name] = module.read_bytes()
        # The type stubs where the Linux wheel's install rules put them.
        stub = (ROOT / "stubs" / "tyvo_suite.pyi").read_bytes()
        files["tyvo_suite.pyi"] = stub
        files["tyvo_suite-stubs/__init__.pyi"] = stub
        files["tyvo_suite-stubs/py.typed"] = b""
        for source in sorted((ROOT / "tools" / "tyvo_tools").rglob("*")):
            if source.is_file() and "__pycache__" not in source.parts:
                files[source.relative_to(ROOT / "tools").as_posix()] = source.read_bytes()
        for helper, folder in HELPERS.items():
            files[f"{folder}/{helper}"] = (module.parent / helper).read_bytes()
        for item in sorted(dist_info.iterdir()):
            data = item.read_bytes()
            if item.name == "WHEEL":
                data = windows_wheel_file(data.decode()).encode()
            files[f"{dist_info.name}/{item.name}"] = data

    name, version = dist_info.name[: -len(".dist-info")].rsplit("-", 1)
    record_name = f"{dist_info.name}/RECORD"
    record = "\n".join([record_line(n, d) for n, d in files.items()] + [f"{record_name},,"]) + "\n"
    files[record_name] = record.encode()

    out_folder.mkdir(parents=True, exist_ok=True)
    wheel = out_folder / f"{name}-{version}-{TAG}.whl"
    with zipfile.ZipFile(wheel, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry, data in files.items():
            info = zipfile.ZipInfo(entry, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            archive.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED)
    return wheel


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    print(main(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])))
