"""Finding boards: a sysfs tree shaped like the kernel's (this machine has no Teensy) whose device
nodes lead to virtual boards, and virtual boards published by real processes holding flocks."""
import json
import os
import subprocess
import sys

import pytest

import pytrelk_virtual
import trelk
from lab_support import WAIT_S, held_by_child, publish, record, release, sent
from trelk import discovery

USB_DEVICE = "devices/pci0000:00/0000:00:14.0/usb1/{port}"


def usb_tty(sysfs, name, port, attributes):
    """A ttyACM device as the kernel lays it out: the tty under the USB interface under the USB device."""
    device = sysfs / USB_DEVICE.format(port=port)
    interface = device / f"{port}:1.0"
    tty = interface / "tty" / name
    tty.mkdir(parents=True)
    (tty / "dev").write_text("166:0\n")
    (tty / "device").symlink_to(os.path.relpath(interface, tty))
    for key, value in attributes.items():
        (device / key).write_text(value + "\n")
    (sysfs / "class" / "tty").mkdir(parents=True, exist_ok=True)
    (sysfs / "class" / "tty" / name).symlink_to(os.path.relpath(tty, sysfs / "class" / "tty"))


def teensy(serial):
    return {"idVendor": "16c0", "idProduct": "0483", "serial": serial, "manufacturer": "Teensyduino",
            "product": "USB Serial"}


@pytest.fixture
def sysfs(tmp_path):
    root = tmp_path / "sys"
    usb_tty(root, "ttyACM0", "1-2", teensy("4242420"))
    usb_tty(root, "ttyACM1", "1-3", {"idVendor": "2341", "idProduct": "0043", "serial": "x"})  # not a Teensy
    usb_tty(root, "ttyACM2", "1-4", teensy("4242421"))
    usb_tty(root, "ttyACM10", "1-5", teensy("4242422"))
    # A tty without a device behind it (a console) and one on a serial port.
    (root / "class" / "tty" / "tty0").mkdir()
    (root / "class" / "tty" / "ttyS0").mkdir()
    return root


@pytest.fixture
def empty_directory(tmp_path):
    path = tmp_path / "published"
    path.mkdir()
    return str(path)


def test_usb_boards_from_sysfs_are_probed_when_free_and_named_when_held(tmp_path, sysfs, empty_directory):
    dev = tmp_path / "dev"
    dev.mkdir()
    with pytrelk_virtual.VirtualBoard(serial_number=4242420, firmware_version=(2, 3, 4)) as free, \
            pytrelk_virtual.VirtualBoard(serial_number=4242421) as busy:
        (dev / "ttyACM0").symlink_to(free.path)
        (dev / "ttyACM2").symlink_to(busy.path)
        # ttyACM10 is in sysfs but its node is missing.
        with held_by_child(busy.path) as child:
            busy.clear_requests()
            boards = trelk.find_boards(sysfs_root=str(sysfs), dev_root=str(dev),
                                       published_directory=empty_directory)
            assert busy.requests() == []  # a held board is never waited for nor spoken to
        assert [b.path for b in boards] == [str(dev / n) for n in ("ttyACM0", "ttyACM2", "ttyACM10")]
        first, second, third = boards
        assert (first.kind, first.vendor_id, first.product_id, first.usb_serial) == ("usb", 0x16C0, 0x0483, "4242420")
        assert (first.manufacturer, first.product) == ("Teensyduino", "USB Serial")
        assert (first.firmware, first.serial_number, first.state) == ((2, 3, 4), 4242420, "free")
        assert second.held_by == [child.pid] and second.serial_number is None
        assert second.state.startswith(f"held by pid {child.pid} (python")
        assert "no such device" in third.state and third.usb_serial == "4242422"
        # The probe let the device go: it can be opened at once.
        with trelk.Board(first.path) as opened:
            assert opened.serial_number() == 4242420


def test_without_probing_nothing_is_sent(tmp_path, sysfs, empty_directory):
    dev = tmp_path / "dev"
    dev.mkdir()
    with pytrelk_virtual.VirtualBoard() as board:
        (dev / "ttyACM0").symlink_to(board.path)
        boards = trelk.find_boards(probe=False, sysfs_root=str(sysfs), dev_root=str(dev),
                                   published_directory=empty_directory)
        assert boards[0].state == "free" and boards[0].serial_number is None
        assert sent(board) == []


def test_open_by_serial_number_reads_it_over_the_link(tmp_path, sysfs, empty_directory):
    dev = tmp_path / "dev"
    dev.mkdir()
    with pytrelk_virtual.VirtualBoard(serial_number=11) as a, pytrelk_virtual.VirtualBoard(serial_number=12) as b:
        (dev / "ttyACM0").symlink_to(a.path)
        (dev / "ttyACM2").symlink_to(b.path)
        found = trelk.find_boards(sysfs_root=str(sysfs), dev_root=str(dev), published_directory=empty_directory)
        with trelk.Board.open(serial_number=12, boards=found) as opened:
            assert opened.path == str(dev / "ttyACM2")
            assert opened.settings()["serial_number"] == 12


# ---- published virtual boards

def test_published_boards_are_listed_and_stale_files_removed(tmp_path, empty_directory):
    directory = tmp_path / "published"
    with pytrelk_virtual.VirtualBoard() as live, pytrelk_virtual.VirtualBoard() as other:
        publisher = publish(directory / "100-1.json", record(live, 100, serial_number=77))
        garbled = publish(directory / "100-2.json", "{not json")
        stale = directory / "99-1.json"
        stale.write_text(record(other, 99))  # its board's process is gone: nobody holds the file
        # Not announcements: a board's half-written file under its dot name, and a stranger's file.
        strangers = [directory / ".101-1.json", directory / "notes.json"]
        for path in strangers:
            path.write_text(record(other, 101))
        try:
            boards = trelk.find_boards(sysfs_root=str(tmp_path / "nosys"), published_directory=str(directory))
            assert len(boards) == 1
            found = boards[0]
            assert (found.path, found.kind, found.serial_number, found.firmware) == (live.path, "virtual", 77, (1, 12, 5))
            assert (found.owner_pid, found.started_utc, found.state) == (100, "2024-05-01T12:00:00Z", "free")
            assert not stale.exists()
            assert all(path.exists() for path in strangers)
            assert (directory / "100-2.json").exists()  # held, only unreadable: its owner still runs
            assert sent(live) == []  # described from its file, never probed over the link

            with held_by_child(live.path) as child:
                held = trelk.find_boards(sysfs_root=str(tmp_path / "nosys"), published_directory=str(directory))
                assert held[0].held_by == [child.pid]
        finally:
            release(publisher)
            release(garbled)
        assert trelk.find_boards(sysfs_root=str(tmp_path / "nosys"), published_directory=str(directory)) == []
        assert sorted(directory.iterdir()) == sorted(strangers)


def test_a_board_listed_twice_is_shown_once(tmp_path, sysfs):
    dev = tmp_path / "dev"
    dev.mkdir()
    directory = tmp_path / "published"
    directory.mkdir()
    with pytrelk_virtual.VirtualBoard() as board:
        (dev / "ttyACM0").symlink_to(board.path)
        publisher = publish(directory / "1-1.json", record(board, 1))
        try:
            boards = trelk.find_boards(probe=False, sysfs_root=str(sysfs), dev_root=str(dev),
                                       published_directory=str(directory))
        finally:
            release(publisher)
        assert [b.path for b in boards if b.kind == "virtual"] == []
        assert [b.path for b in boards][0] == str(dev / "ttyACM0")


def test_the_boards_directory_follows_a_private_runtime_directory(tmp_path, monkeypatch):
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(runtime))
    assert discovery.boards_directory() == str(runtime / "trelk" / "boards")
    fallback = f"/tmp/trelk-{os.geteuid()}/boards"
    (tmp_path / "file").write_text("")
    (tmp_path / "open").mkdir(mode=0o755)
    os.chmod(tmp_path / "open", 0o755)
    for unusable in ("run", str(tmp_path / "missing"), str(tmp_path / "file"), str(tmp_path / "open"), ""):
        monkeypatch.setenv("XDG_RUNTIME_DIR", unusable)
        assert discovery.boards_directory() == fallback, unusable
    monkeypatch.delenv("XDG_RUNTIME_DIR")
    assert discovery.boards_directory() == fallback


def test_running_virtual_boards_are_found_where_they_announce_themselves(tmp_path, monkeypatch):
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(runtime))
    nosys = str(tmp_path / "nosys")
    with pytrelk_virtual.VirtualBoard(serial_number=31, firmware_version=(3, 1, 4)) as board:
        found = trelk.find_boards(sysfs_root=nosys)
        assert [(b.path, b.kind, b.serial_number, b.firmware, b.owner_pid, b.state) for b in found] == \
            [(board.path, "virtual", 31, (3, 1, 4), os.getpid(), "free")]
        assert sent(board) == []
        # Another process with the same environment finds it as the one board there is.
        result = subprocess.run([sys.executable, "-m", "trelk", "info"], capture_output=True, text=True,
                                timeout=WAIT_S)
        assert result.returncode == 0, result.stderr
        assert f"device: {board.path}\nkind: virtual\n" in result.stdout and "serial number: 31 " in result.stdout
    assert trelk.find_boards(sysfs_root=nosys) == []


LIST_SERIALS = ("import sys, trelk\n"
                "print([b.serial_number for b in trelk.find_boards(probe=False, sysfs_root=sys.argv[1],"
                " published_directory=sys.argv[2])])\n")


def listed_serials(tmp_path, directory):
    """The serial numbers another process finds in `directory` (a hang there ends in a time-out)."""
    result = subprocess.run([sys.executable, "-c", LIST_SERIALS, str(tmp_path / "nosys"), str(directory)],
                            capture_output=True, text=True, timeout=WAIT_S)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_announcements_that_are_not_a_boards_file_are_passed_over(tmp_path):
    directory = tmp_path / "published"
    directory.mkdir()
    with pytrelk_virtual.VirtualBoard() as board:
        good = json.loads(record(board, 100, serial_number=5))
        bad_contents = {
            "deeply nested": "[" * 100000 + "]" * 100000,
            "not an object": "[1, 2]",
            "huge": json.dumps(dict(good, padding="x" * 70000)),
            "path too long": json.dumps(dict(good, path="/" + "p" * 100000)),
            "relative path": json.dumps(dict(good, path="dev/pts/0")),
            "serial as text": json.dumps(dict(good, serial_number="5")),
            "negative serial": json.dumps(dict(good, serial_number=-1)),
            "no pid": json.dumps({k: v for k, v in good.items() if k != "pid"}),
            "short firmware": json.dumps(dict(good, firmware=[1, 2])),
            "bad utf-8": b"\xff\xfe",
        }
        holders = [publish(directory / "100-1.json", json.dumps(good))]
        try:
            for n, content in enumerate(bad_contents.values(), start=2):
                holders.append(publish(directory / f"100-{n}.json", content))
            os.mkfifo(directory / "200-1.json")  # opening it to read would wait for a writer
            os.mkdir(directory / "200-2.json")
            (directory / "200-3.json").symlink_to(directory / "100-1.json")
            assert listed_serials(tmp_path, directory) == "[5]"
        finally:
            for holder in holders:
                release(holder)


def test_a_boards_directory_others_could_change_is_not_read(tmp_path):
    base = tmp_path / "base"
    directory = base / "boards"
    directory.mkdir(parents=True)
    with pytrelk_virtual.VirtualBoard() as board:
        holder = publish(directory / "1-1.json", record(board, 1, serial_number=5))
        try:
            assert listed_serials(tmp_path, directory) == "[5]"
            (tmp_path / "link").symlink_to(directory)
            changes = [
                (directory, 0o777, None),  # writable by others
                (base, 0o775, None),  # the directory above it writable by the group
                (directory, 0o755, 4321),  # someone else's
                (base, 0o755, 4321),
            ]
            for path, mode, owner in changes:
                os.chmod(path, mode)
                if owner is not None:
                    os.chown(path, owner, -1)
                assert listed_serials(tmp_path, directory) == "[]", (path, mode, owner)
                os.chmod(path, 0o755)
                os.chown(path, os.geteuid(), -1)
            assert listed_serials(tmp_path, tmp_path / "link") == "[]"  # reached through a symbolic link
        finally:
            release(holder)
