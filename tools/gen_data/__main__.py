"""Command line of the data generator.

    python -m tools.gen_data process [--data DIR] [--cache DIR] [--names N ...] [--limit N]
    python -m tools.gen_data build   [--data DIR] [--cache DIR] [--out src/generated] [--docs docs]
    python -m tools.gen_data report  [--data DIR] [--cache DIR] [--docs docs]
    python -m tools.gen_data all     (process, then build)

``process`` runs NJOY / reads the processed inputs, one file at a time, into
the cache (resumable: finished files are skipped). ``build`` turns the cache
and the small inputs (photoatomic data, ICRP 116 coefficients) into the
compiled-in blobs, their C++ index and the generated documents.
"""
from __future__ import annotations

import argparse
import os
import sys
import time
import traceback
from pathlib import Path

from . import process as proc
from .sources import priority_order

ROOT = Path(__file__).resolve().parents[2]
DEFAULT_CACHE = Path(os.environ.get("CORVEX_DATA_CACHE", "/work/cache/corvex-data"))


def cmd_process(args) -> int:
    data = Path(args.data)
    cache = Path(args.cache)
    todo = priority_order(data)
    if args.names:
        wanted = set(args.names)
        todo = [s for s in todo if s.name in wanted]
    done_files = set()
    n = 0
    failures = 0
    for s in todo:
        if s.file in done_files:
            continue
        done_files.add(s.file)
        if proc.cache_path(cache, s.file).exists():
            continue
        if args.limit is not None and n >= args.limit:
            break
        n += 1
        t0 = time.time()
        try:
            proc.process_file(data, s.file, s.format, cache)
            print(f"[{time.strftime('%H:%M:%S')}] {s.name:10s} {s.file} "
                  f"{time.time() - t0:7.1f} s", flush=True)
        except Exception:
            failures += 1
            print(f"[{time.strftime('%H:%M:%S')}] FAILED {s.name} {s.file}", flush=True)
            traceback.print_exc()
            sys.stdout.flush()
    print(f"processed {n} files, {failures} failures", flush=True)
    return 1 if failures else 0


def cmd_build(args) -> int:
    from .build import build_all
    return build_all(Path(args.data), Path(args.cache), Path(args.out), Path(args.docs),
                     only=args.only)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python -m tools.gen_data", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["process", "build", "report", "all"])
    ap.add_argument("--data", default=str(ROOT.parent / "shared" / "data"),
                    help="raw data directory (layout of ../shared/data)")
    ap.add_argument("--cache", default=str(DEFAULT_CACHE),
                    help="per-nuclide processing cache, outside the repository "
                         "(default $CORVEX_DATA_CACHE or /work/cache/corvex-data)")
    ap.add_argument("--out", default=str(ROOT / "src" / "generated"))
    ap.add_argument("--docs", default=str(ROOT / "docs"))
    ap.add_argument("--names", nargs="*", help="process only these nuclide names")
    ap.add_argument("--limit", type=int, help="process at most this many files this run")
    ap.add_argument("--only", nargs="*", choices=["neutron", "photon", "dose", "gamma"],
                    help="build only these table kinds")
    args = ap.parse_args(argv)
    if args.command == "report":
        from .validate import write_report
        write_report(ROOT, Path(args.data), Path(args.cache), Path(args.docs) / "data-validation.md")
        return 0
    if args.command in ("process", "all"):
        rc = cmd_process(args)
        if args.command == "process":
            return rc
    return cmd_build(args)


if __name__ == "__main__":
    sys.exit(main())
