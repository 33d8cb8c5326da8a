"""Just enough bencode for the end-to-end scripts, shared by them through lib.sh.

  bencode.py info-hash <file.torrent>  the v1 info-hash in hex
  bencode.py check <file>              exit 1 unless the file is one valid dictionary
  bencode.py have-ppm                  resume data (hex on stdin): the share of pieces
                                       it marks as had, in parts per million
"""
import hashlib
import sys


def value_end(data, i, depth=0):
    """Where the value starting at i ends; ValueError/IndexError when malformed."""
    if depth > 100:
        raise ValueError("too deep")
    c = data[i:i + 1]
    if c == b"i":
        end = data.index(b"e", i)
        int(data[i + 1:end])
        return end + 1
    if c in (b"l", b"d"):
        i += 1
        while data[i:i + 1] != b"e":
            if c == b"d" and not data[i:i + 1].isdigit():
                raise ValueError("key is not a string")
            i = value_end(data, i, depth + 1)
            if c == b"d":
                i = value_end(data, i, depth + 1)
        return i + 1
    if c.isdigit():
        colon = data.index(b":", i)
        end = colon + 1 + int(data[i:colon])
        if end > len(data):
            raise ValueError("string runs past the end")
        return end
    raise ValueError("unexpected byte at %d" % i)


def top_level(data):
    """(key, start, end) of each entry of the dictionary that is `data`."""
    i = 1
    while data[i:i + 1] not in (b"e", b""):
        key_end = value_end(data, i)
        key = data[data.index(b":", i) + 1:key_end]
        end = value_end(data, key_end)
        yield key, key_end, end
        i = end


def entry(data, name):
    """The raw bytes of the top-level entry `name`, or None."""
    for key, start, end in top_level(data):
        if key == name:
            return data[start:end]
    return None


def main(args):
    if args[0] == "info-hash":
        data = open(args[1], "rb").read()
        print(hashlib.sha1(entry(data, b"info")).hexdigest())
    elif args[0] == "check":
        data = open(args[1], "rb").read()
        try:
            if data[:1] != b"d" or value_end(data, 0) != len(data):
                raise ValueError("not one dictionary")
        except (ValueError, IndexError) as e:
            print("%s: %s" % (args[1], e), file=sys.stderr)
            return 1
    elif args[0] == "have-ppm":
        data = bytes.fromhex(sys.stdin.read().strip())
        # The top-level "pieces" (one byte per piece), not the one inside "info".
        raw = entry(data, b"pieces") or b"0:"
        pieces = raw[raw.index(b":") + 1:]
        print(sum(1 for b in pieces if b & 1) * 1000000 // max(len(pieces), 1))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
