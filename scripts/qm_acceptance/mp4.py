"""MP4 boxes, read with nothing but the standard library: the video track's samples,
key frames and composition offsets."""

import struct

from .core import read




def boxes(data, start=0, end=None):
    """(type, payload start, box end) of each box in data[start:end]."""
    end = len(data) if end is None else end
    at = start
    while at + 8 <= end:
        size, kind_ = struct.unpack(">I4s", data[at : at + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[at + 8 : at + 16])[0]
            header = 16
        elif size == 0:
            size = end - at
        if size < header or at + size > end:
            raise ValueError("box %r at %d runs past its parent" % (kind_, at))
        yield kind_.decode("latin-1"), at + header, at + size
        at += size


def child(data, start, end, name):
    for kind_, payload, box_end in boxes(data, start, end):
        if kind_ == name:
            return payload, box_end
    return None


def top_level(data):
    return [kind_ for kind_, _, _ in boxes(data)]


def video_table(data):
    """The sample tables of the first video track: a dict of box name -> parsed entries."""
    moov = child(data, 0, len(data), "moov")
    if not moov:
        raise ValueError("no moov box")
    for kind_, payload, end in boxes(data, *moov):
        if kind_ != "trak":
            continue
        mdia = child(data, payload, end, "mdia")
        hdlr = mdia and child(data, mdia[0], mdia[1], "hdlr")
        if not hdlr or data[hdlr[0] + 8 : hdlr[0] + 12] != b"vide":
            continue
        minf = child(data, mdia[0], mdia[1], "minf")
        stbl = minf and child(data, minf[0], minf[1], "stbl")
        if not stbl:
            raise ValueError("video track without stbl")
        mdhd = child(data, mdia[0], mdia[1], "mdhd")
        version = data[mdhd[0]]
        at = mdhd[0] + (20 if version == 1 else 12)
        table = {"timescale": struct.unpack(">I", data[at : at + 4])[0]}
        for name, p, e in boxes(data, *stbl):
            count = struct.unpack(">I", data[p + 4 : p + 8])[0] if name in ("stss", "stco", "co64", "stsc", "ctts") else 0
            if name == "stss":
                table["stss"] = list(struct.unpack(">%dI" % count, data[p + 8 : p + 8 + 4 * count]))
            elif name == "stco":
                table["chunks"] = list(struct.unpack(">%dI" % count, data[p + 8 : p + 8 + 4 * count]))
            elif name == "co64":
                table["chunks"] = list(struct.unpack(">%dQ" % count, data[p + 8 : p + 8 + 8 * count]))
            elif name == "stsc":
                table["stsc"] = [struct.unpack(">III", data[p + 8 + 12 * i : p + 20 + 12 * i]) for i in range(count)]
            elif name == "ctts":
                table["ctts"] = [struct.unpack(">Ii", data[p + 8 + 8 * i : p + 16 + 8 * i]) for i in range(count)]
            elif name == "stsz":
                fixed, n = struct.unpack(">II", data[p + 4 : p + 12])
                table["sizes"] = [fixed] * n if fixed else list(struct.unpack(">%dI" % n, data[p + 12 : p + 12 + 4 * n]))
        return table
    raise ValueError("no video track")


def video_samples(data):
    """The bytes of every video sample, in decode order."""
    table = video_table(data)
    sizes, chunks, stsc = table["sizes"], table["chunks"], table["stsc"]
    samples, index = [], 0
    for c, offset in enumerate(chunks, start=1):
        per_chunk = 0
        for first, count, _ in stsc:
            if first <= c:
                per_chunk = count
        for _ in range(per_chunk):
            if index >= len(sizes):
                break
            samples.append(data[offset : offset + sizes[index]])
            offset += sizes[index]
            index += 1
    return samples


def composition_offsets(path):
    """The composition offset of every video sample, in seconds."""
    table = video_table(read(path))
    return [offset / table["timescale"] for count, offset in table.get("ctts", []) for _ in range(count)]


def key_frames(path):
    """1-based sample numbers of the sync samples (every sample without an stss)."""
    data = read(path)
    table = video_table(data)
    return table.get("stss", list(range(1, len(table["sizes"]) + 1)))


def has_reordering(path):
    table = video_table(read(path))
    return any(offset != table["ctts"][0][1] for _, offset in table.get("ctts", []))
