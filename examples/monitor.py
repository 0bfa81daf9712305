#!/usr/bin/python3
"""Connects to one TessaLine module, prints how it was reached and its identity and, with
--watch, every value of one entity option the module streams until Ctrl+C or SIGTERM: the
Python counterpart of tessaline-monitor.

  monitor.py [--serial HEX] [--watch COMMAND:INDEX:OPTION] [--no-share]

Exit status 0 when the identity was read (and, with --watch, the program was stopped by a
signal); 1 otherwise.
"""

import argparse
import signal
import sys
import threading

import tessaline2


def watched(text):
    parts = text.split(":")
    if len(parts) != 3 or not all(p.isdigit() and int(p) <= 255 for p in parts):
        raise argparse.ArgumentTypeError(f"not COMMAND:INDEX:OPTION: {text!r}")
    return tuple(int(p) for p in parts)


def main():
    parser = argparse.ArgumentParser(description="Identity and streamed values of a module.")
    parser.add_argument("--serial", type=lambda text: int(text, 16), default=None,
                        help="the module with this serial number (default: the first found)")
    parser.add_argument("--watch", type=watched, metavar="C:I:O",
                        help="print every streamed value of option O of entity C:I")
    parser.add_argument("--no-share", action="store_true",
                        help="a direct USB link: the module is not shared with other programs")
    args = parser.parse_args()
    # Ctrl+C and SIGTERM end the watch (also when started in the background, where SIGINT is
    # ignored by default). They only set a flag, which the loop looks at between samples: an
    # exception raised wherever the signal lands could cut a line in half.
    stop = threading.Event()
    for signal_number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signal_number, lambda *_: stop.set())
    try:
        with tessaline2.Module(args.serial, share=not args.no_share) as module:
            spec, sharing = module.specifier, module.sharing
            if spec.transport == "served":
                print(f"connected through the link server at {spec.address}:{spec.port}")
            elif sharing:
                print(f"connected over USB, sharing it on {sharing[0]}:{sharing[1]}")
            else:
                print(f"connected over {spec.transport}")
            print(f"serial {module.serial_number:08X} model {module.model} "
                  f"firmware {module.firmware_version} build {module.build}", flush=True)
            if args.watch:
                watch(module, args.watch, stop)
    except tessaline2.Error as error:
        print(f"monitor.py: {error}", file=sys.stderr)
        return 1
    return 0


def watch(module, key, stop):
    """Prints the streamed values of `key` (command, index, option) until `stop` is set."""
    with module.stream(*key, timeout=0.2) as stream:
        while not stop.is_set():
            try:
                sample = next(stream)
            except tessaline2.TimeoutError:
                continue  # nothing streamed meanwhile: look at the flag again
            print(f"value {':'.join(map(str, key))} {sample.value}", flush=True)

if __name__ == "__main__":
    sys.exit(main())
