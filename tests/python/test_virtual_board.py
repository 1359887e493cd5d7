"""The virtual board driven from Python, talked to by a plain client over its pty."""
import os
import select
import signal
import stat
import subprocess
import sysconfig
import time
import tty

import pytest

import pytrelk_virtual

DEADLINE_S = 10.0
VERSION_REQUEST = bytes([0x08, 0x00])
SERIAL_REQUEST = bytes([0x3C, 0x00])


class RawClient:
    """Opens the device as a driver does and exchanges whole packets by hand."""

    def __init__(self, path):
        assert stat.S_ISCHR(os.stat(path).st_mode)
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
        tty.setraw(self.fd)
        self.buffer = b""

    def close(self):
        os.close(self.fd)

    def packet(self):
        deadline = time.monotonic() + DEADLINE_S
        while True:
            if len(self.buffer) >= 2:
                total = 2 + (((self.buffer[0] & 3) << 8) | self.buffer[1])
                if len(self.buffer) >= total:
                    packet, self.buffer = self.buffer[:total], self.buffer[total:]
                    return packet
            left = deadline - time.monotonic()
            assert left > 0, "no complete packet before the deadline"
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                chunk = os.read(self.fd, 4096)
                assert chunk, "the device hung up"
                self.buffer += chunk

    def exchange(self, request):
        os.write(self.fd, request)
        return self.packet()


@pytest.fixture
def client(board):
    raw = RawClient(board.path)
    yield raw
    raw.close()


def test_board_serves_its_identity_on_its_path(board, client):
    assert os.path.islink(board.path)
    assert board.present
    assert client.exchange(VERSION_REQUEST) == bytes([0x08, 0x03, 1, 12, 5])
    assert client.exchange(SERIAL_REQUEST) == bytes([0x20, 0x04, 0x00, 0xC0, 0xFF, 0xEE])
    board.set_firmware_version(2, 3, 4)
    assert client.exchange(VERSION_REQUEST) == bytes([0x08, 0x03, 2, 3, 4])


def test_constructor_options_and_close():
    board = pytrelk_virtual.VirtualBoard(seed=3, serial_number=258, firmware_version=(9, 8, 7))
    path = board.path
    raw = RawClient(path)
    try:
        assert raw.exchange(SERIAL_REQUEST) == bytes([0x20, 0x04, 0, 0, 1, 2])
        assert raw.exchange(VERSION_REQUEST) == bytes([0x08, 0x03, 9, 8, 7])
    finally:
        raw.close()
    board.close()
    board.close()
    assert not board.present
    assert not os.path.lexists(path)
    assert board.path == path
    with pytest.raises(RuntimeError, match="closed"):
        board.requests()
    with pytest.raises(ValueError):
        pytrelk_virtual.VirtualBoard(firmware_version=(1, 2, 256))


def test_request_log_and_model_state(board, client):
    set_voltage = bytes([0x0C, 0x03, 0x01, 0x1C, 5])
    assert client.exchange(set_voltage) == bytes([0x04, 0x01, 0])
    assert client.exchange(bytes([0x18, 0x01, 200])) == bytes([0x04, 0x01, 0])
    assert board.wait_for_requests(2, timeout_s=DEADLINE_S)
    assert board.requests() == [(3, set_voltage), (6, bytes([0x18, 0x01, 200]))]
    assert board.dac_code(5) == 284
    assert board.led_intensity() == 200
    assert board.counters().requests == 2
    board.clear_requests()
    assert board.requests() == []
    assert not board.wait_for_requests(1, timeout_s=0.0)


def test_faults(board, client):
    board.replace_next_reply_with_status(6)
    assert client.exchange(VERSION_REQUEST) == bytes([0x04, 0x01, 6])
    board.drop_next_reply()
    os.write(client.fd, VERSION_REQUEST)
    assert client.exchange(SERIAL_REQUEST)[0] == 0x20
    board.send_raw(bytes([0x24, 0x00]))
    assert client.packet() == bytes([0x24, 0x00])


def test_hard_reset_comes_back_with_the_new_serial(board):
    board.set_serial_number_after_restart(0x01020304)
    raw = RawClient(board.path)
    try:
        assert raw.exchange(bytes([0x04, 0x01, 1])) == bytes([0x04, 0x01, 7])
    finally:
        raw.close()  # as a driver lets go on HardResetImminent
    assert board.wait_generation(2, timeout_s=DEADLINE_S)
    raw = RawClient(board.path)
    try:
        assert raw.exchange(SERIAL_REQUEST) == bytes([0x20, 0x04, 1, 2, 3, 4])
    finally:
        raw.close()


def test_installed_command_serves_until_interrupted():
    command = os.path.join(sysconfig.get_path("scripts"), "trelk-virtual-board")
    assert os.access(command, os.X_OK), "pip install . installs the command"
    child = subprocess.Popen([command, "--serial", "7"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        ready, _, _ = select.select([child.stdout], [], [], DEADLINE_S)
        assert ready
        path = child.stdout.readline().decode().strip()
        raw = RawClient(path)
        try:
            assert raw.exchange(VERSION_REQUEST) == bytes([0x08, 0x03, 1, 12, 5])
            assert raw.exchange(SERIAL_REQUEST) == bytes([0x20, 0x04, 0, 0, 0, 7])
        finally:
            raw.close()
        child.send_signal(signal.SIGINT)
        assert child.wait(timeout=DEADLINE_S) == 0
        assert not os.path.lexists(path)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
