"""What the end-to-end tests and the kill campaign (bench/kill_nodes.py) both read of a board:
a run journal's latest step, and the removal of a scratch board whatever modes a run left."""
import shutil
import struct
import zlib

RUN_JOURNAL_SLOT = 8192


def run_journal_step(path):
    """The step of the latest sound record of a run journal, or None (no journal, or none
    that can be read)."""
    try:
        data = path.read_bytes()
    except OSError:
        return None
    best = None
    for at in (0, RUN_JOURNAL_SLOT):
        slot = data[at:at + RUN_JOURNAL_SLOT]
        if not slot.startswith(b"TVXRUN01") or len(slot) < 44:
            continue
        end = 44
        for _ in range(3):
            if end + 2 > len(slot):
                break
            end += 2 + struct.unpack_from("<H", slot, end)[0]
        if end + 4 > len(slot) or struct.unpack_from("<I", slot, end)[0] != zlib.crc32(slot[:end]):
            continue
        sequence, step = struct.unpack_from("<QB", slot, 8)
        if best is None or sequence > best[0]:
            best = (sequence, step)
    return best and best[1]


def remove_board(root):
    """Removes a scratch board, read-only files and folders a run or a test left included."""
    for path in root.rglob("*"):
        try:
            if not path.is_symlink():
                path.chmod(0o755 if path.is_dir() else 0o644)
        except OSError:
            pass
    shutil.rmtree(root, ignore_errors=True)
