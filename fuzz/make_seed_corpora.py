#!/usr/bin/env python3
"""Writes the seed corpora of the file readers' fuzz targets into fuzz/corpus/.

Each corpus holds a few valid files and near misses, one flaw each, so the
fuzzer starts from every branch of the reader. Run again after changing a seed;
the bitstream corpus is not made here.
"""

import json
import struct
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "corpus"


def write_corpus(name, seeds):
    folder = CORPUS / name
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for file_name, content in seeds.items():
        (folder / file_name).write_bytes(content.encode() if isinstance(content, str) else content)


def intensity_file(header, records, channels, magic=b"IT02", length=None):
    text = header.encode() if isinstance(header, str) else json.dumps(header, separators=(",", ":")).encode()
    body = b"".join(
        struct.pack("<Q", 1000 * (r + 1)) + b"".join(struct.pack("<I", 17 * r + c) for c in range(channels))
        for r in range(records)
    )
    return magic + struct.pack("<I", len(text) if length is None else length) + text + body


def intensity_trace_seeds():
    header = {"channels": [1, 3], "bin_width_micros": 10, "acquisition_time_millis": 1000}
    # 12-byte records; a 40-byte header puts one across the reader's 8 KiB buffer.
    across_buffer = {"channels": [0], "bin_width_micros": 1000000}
    return {
        "valid.bin": intensity_file(header, 4, 2),
        "valid_no_records.bin": intensity_file(header, 0, 2),
        "channel_listed_twice.bin": intensity_file({"channels": [2, 2]}, 3, 2),
        "channels_not_all_integers.bin": intensity_file({"channels": [1.5, "x", -1, 300, 5]}, 2, 5),
        "minus_zero_channel.bin": intensity_file('{"channels":[-0]}', 2, 1),
        "trailing_partial_record.bin": intensity_file(header, 2, 2) + b"\x01\x02\x03",
        "header_length_past_end.bin": intensity_file(header, 1, 2, length=4096),
        "header_not_json.bin": intensity_file('{"channels":[1,', 1, 2),
        "header_not_an_object.bin": intensity_file("[1,2]", 1, 2),
        "no_channels.bin": intensity_file({"bin_width_micros": 10}, 1, 2),
        "empty_channels.bin": intensity_file({"channels": []}, 1, 0),
        "other_magic.bin": intensity_file(header, 1, 2, magic=b"ITT1"),
        "magic_only.bin": b"IT02",
        "records_across_read_buffer.bin": intensity_file(across_buffer, 690, 1),
    }


def fcs_calculation(**changes):
    record = {
        "intensities_length": 100000,
        "correlations": [[1, 2], [2, 2]],
        "num_acquisitions": 2,
        "enabled_channels": [1, 2],
        "bin_width": 10,
        "acquisition_time": 1000,
        "notes": "sample A",
        "export_data": False,
        "lag_index": [1, 2, 3, 5, 8],
        "g2_correlations": [[[1, 2], [[1.25, 0.5, 1e-07, 0.0, 2.5e16]]], [[2, 2], [[1.0, None, -0.0], []]]],
    }
    record.update(changes)
    return json.dumps({k: v for k, v in record.items() if v is not ...}, separators=(",", ":"))


def fcs_calculation_seeds():
    valid = fcs_calculation()
    return {
        "valid.json": valid,
        "valid_indented.json": json.dumps(json.loads(valid), indent=2),
        "valid_empty.json": fcs_calculation(correlations=[], enabled_channels=[], lag_index=[], g2_correlations=[]),
        "keys_reordered_unknown_key.json": json.dumps(dict(reversed(list(json.loads(valid).items())), extra={"a": 1})),
        "limits.json": fcs_calculation(
            intensities_length=18446744073709551615,
            bin_width=4294967295,
            lag_index=[-9223372036854775808, 9223372036854775807],
            g2_correlations=[[[0, 18446744073709551615], [[5e-324, 1.7976931348623157e308, 0.1]]]],
        ),
        "minus_zero_integers.json": valid.replace('"num_acquisitions":2', '"num_acquisitions":-0'),
        "notes_escaped.json": fcs_calculation(notes='tab\t"quote" \u00e9\u6f22 \U0001f600 \x01'),
        "number_past_double.json": valid.replace("2.5e+16", "1e400"),
        "missing_field.json": fcs_calculation(notes=...),
        "duplicate_field.json": valid[:-1] + ',"bin_width":20}',
        "bin_width_past_u32.json": fcs_calculation(bin_width=4294967296),
        "negative_channel.json": fcs_calculation(enabled_channels=[1, -2]),
        "pair_of_three.json": fcs_calculation(correlations=[[1, 2, 3]]),
        "curve_with_text.json": fcs_calculation(g2_correlations=[[[1, 2], [[1.0, "x"]]]]),
        "not_an_object.json": "[1,2,3]",
        "cut_short.json": valid[: len(valid) // 2],
    }


def calibration(harmonics, pairs, **changes):
    record = {
        "bin_width_micros": 1000,
        "calibrations": pairs,
        "channels": list(range(len(pairs))),
        "curves": [[0, 5, 9, 3] for _ in pairs],
        "harmonics": harmonics,
        "laser_period_ns": 25.0,
        "tau_ns": 4.1,
    }
    record.update(changes)
    return json.dumps({k: v for k, v in record.items() if v is not ...}, indent=2)


def reference_file_seeds():
    # Each seed starts with the harmonics and the channel count asked for.
    def asked(harmonics, entries, text):
        return bytes([harmonics, entries]) + text.encode()

    two_by_two = [[[0.12, 0.98], [0.2, 0.95]], [[-0.1, 1.01], [0.05, 0.9]]]
    return {
        "valid.json": asked(2, 2, calibration(2, two_by_two)),
        "valid_one_harmonic.json": asked(1, 1, calibration(1, [[[0.5, 1.0]]])),
        "valid_no_harmonics.json": asked(0, 3, calibration(0, [[], [], []])),
        "extra_pairs.json": asked(1, 2, calibration(1, two_by_two)),
        "invalid_pairs.json": asked(2, 2, calibration(2, [[[0.1], "x"], [[0.1, "y"], [1, 2, 3]]])),
        "harmonic_mismatch.json": asked(3, 2, calibration(2, two_by_two)),
        "channel_mismatch.json": asked(2, 3, calibration(2, two_by_two)),
        "entry_short.json": asked(2, 2, calibration(2, [[[0.1, 0.9]], two_by_two[1]])),
        "harmonics_float.json": asked(2, 2, calibration(2.0, two_by_two)),
        "calibrations_missing.json": asked(2, 2, calibration(2, two_by_two, calibrations=...)),
        "not_an_object.json": asked(2, 2, "[2]"),
        "cut_short.json": asked(2, 2, calibration(2, two_by_two)[:60]),
    }


def simulation_config_seeds():
    return {
        "path.txt": "/home/user/.tyvo/data/recording_20240101_120000.bin",
        "path_with_newline.txt": "/tmp/recording.bin\n",
        "windows_path.txt": "C:\\Users\\user\\recording.bin",
        "non_ascii.txt": "/home/jos\u00e9/\u6f22\u5b57/\U0001f600.bin",
        "empty.txt": "",
        "overlong_slash.txt": b"/tmp\xc0\xafrecording.bin",
        "surrogate.txt": b"/tmp/\xed\xa0\x80.bin",
        "past_u10ffff.txt": b"/tmp/\xf4\x90\x80\x80.bin",
        "cut_sequence.txt": b"/tmp/\xe6\xbc",
        "latin1.txt": "/home/jos\u00e9".encode("latin-1"),
    }


if __name__ == "__main__":
    write_corpus("intensity_trace", intensity_trace_seeds())
    write_corpus("fcs_calculation", fcs_calculation_seeds())
    write_corpus("reference_file", reference_file_seeds())
    write_corpus("simulation_config", simulation_config_seeds())
