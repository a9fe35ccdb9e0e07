#!/usr/bin/env python3
"""Turns the AEZ v5 known answers printed by the reference implementation's
test-vector tool (the Python-literal listing it writes) into the JSON
fixtures of lib/crypto/testdata/aez, one file per building block.

    tools/aez-vectors/convert.py original_output.txt lib/crypto/testdata/aez

Every record keeps the listing's fields by name; lengths are in bytes except
the hash vectors' tau, which the listing gives in bits.
"""
import ast
import json
import pathlib
import re
import sys

FIELDS = {
    "EXTRACT_VECTORS": ("extract", ["key", "result"]),
    "E_VECTORS": ("e", ["key", "j", "i", "input", "result"]),
    "HASH_VECTORS": ("hash", ["key", "tau", "ad", "result"]),
    "PRF_VECTORS": ("prf", ["key", "delta", "tau", "result"]),
    "ENCRYPT_VECTORS": ("encrypt", ["key", "nonce", "ad", "tau", "message", "result"]),
}


def main(src, dst):
    text = pathlib.Path(src).read_text()
    out = pathlib.Path(dst)
    out.mkdir(parents=True, exist_ok=True)
    for m in re.finditer(r"^([A-Z_]+) = (\[.*?^\])", text, re.S | re.M):
        name, body = m.group(1), m.group(2)
        stem, keys = FIELDS[name]
        records = [dict(zip(keys, row)) for row in ast.literal_eval(body)]
        with open(out / f"{stem}.json", "w") as f:
            f.write("[\n")
            f.write(",\n".join(json.dumps(r, separators=(",", ":")) for r in records))
            f.write("\n]\n")
        print(f"{stem}: {len(records)}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
