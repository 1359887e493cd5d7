"""The `trelk` command, run for real in child processes: exit statuses, one-line errors without a
traceback, data on stdout, and nothing sent to the board when the input is wrong."""
import csv
import ctypes
import glob
import importlib.util
import io
import json
import os
import pathlib
import signal
import subprocess
import sys

import pytest

import pytrelk_virtual
from lab_support import WAIT_S, held_by_child, publish, read_terminal, record, release, sent
from trelk.recording import load_recording
from trelk.sweep import load_sweep

BIN = pathlib.Path(sys.executable).parent
TRELK = [sys.executable, "-m", "trelk"]


@pytest.fixture
def env(tmp_path):
    """The environment of the command: boards published elsewhere on this machine stay out of view."""
    environment = dict(os.environ)
    os.chmod(tmp_path, 0o700)  # a runtime directory only its owner may enter
    environment["XDG_RUNTIME_DIR"] = str(tmp_path)
    (tmp_path / "trelk" / "boards").mkdir(parents=True)
    return environment


def trelk(*args, env, command=TRELK, **kwargs):
    return subprocess.run([*command, *map(str, args)], env=env, capture_output=True, text=True, timeout=WAIT_S,
                          **kwargs)


def one_line_error(result, status):
    assert result.returncode == status, result.stderr
    assert "Traceback" not in result.stderr
    assert result.stderr.count("\n") == 1, result.stderr
    assert result.stdout == ""
    return result.stderr


# ---- help and usage

COMMANDS = [[], ["list"], ["info"], ["set"], ["set", "voltage"], ["set", "current"], ["set", "led"],
            ["set", "bit-depth"], ["read"], ["read", "voltage"], ["read", "current"], ["reset"], ["acquire"],
            ["acquire", "waveform"], ["acquire", "transient"], ["record"], ["monitor"]]


def test_every_command_has_help(env):
    for command in COMMANDS:
        result = trelk(*command, "--help", env=env)
        assert result.returncode == 0, command
        assert result.stdout.startswith("usage: trelk " + " ".join(command)), command
        assert result.stderr == ""


def test_the_installed_command_and_the_module_are_the_same_program(env):
    script = BIN / "trelk"
    assert script.exists(), "the trelk console script is installed beside the interpreter"
    installed = trelk("--help", env=env, command=[str(script)])
    assert installed.returncode == 0
    assert installed.stdout == trelk("--help", env=env).stdout


@pytest.mark.parametrize("args, message", [
    (["set", "voltage", "AIN99", "1.0"], "argument CHANNEL: unknown DAC output 'AIN99': use one of AIN0, "),
    (["set", "voltage", "AIN0", "nan"], "argument VOLTS: voltage is NaN: give a number of volts"),
    (["set", "voltage", "AIN0", "2"], "argument VOLTS: voltage 2 V is out of range: give 0 to 1.8 V"),
    (["set", "voltage", "AIN0", "one"], "voltage 'one' is not a number of volts"),
    (["set", "current", "GO0_P", "1", "--output", "GO0"], "current 1 A is out of range for GO0_P: give 0 to 3.2"),
    (["set", "current", "AOUT1", "1e-6", "--output", "GO0"], "AOUT1 is a voltage input, not a current input"),
    (["set", "led", "256"], "LED intensity 256 is out of range: give 0 to 255"),
    (["set", "bit-depth", "11"], "bit depth '11' is not supported: use 10 or 12"),
    (["read", "voltage", "GO0_P"], "GO0_P is a current input, not a voltage input"),
    (["read", "current", "AOUT0", "--count", "3"], "AOUT0 is a voltage input, not a current input"),
    (["read", "voltage", "AOUT0", "--count", "-1"], "count -1 is out of range"),
    (["read", "voltage", "AOUT0", "--interval", "nan"], "interval nan s is out of range: give 0 to 86400 s"),
    (["read", "voltage", "AOUT0", "--count", "2", "--interval", "1e300"], "interval 1e300 s is out of range: give 0 to 86400 s"),
    (["set", "voltage", "AIN0", "1.8000000001"], "voltage 1.8000000001 V is out of range: give 0 to 1.8 V"),
    (["set", "voltage", "AIN0", "-1e-3"], "voltage -0.001 V is out of range: give 0 to 1.8 V"),
    (["set", "led", "-inf"], "LED intensity '-inf' is not a whole number"),
    (["--lock-timeout", "-1e3", "info"], "lock time-out -1e3 s is out of range"),
    (["acquire", "transient", "AIN0", "AOUT0", "--interval", "0.0655355", "--step", "1"],
     "interval at 12 bits 0.0655355 s is out of range: give 2.2e-05 to 0.065535 s"),
    (["acquire", "waveform", "AIN0", "AOUT0", "--interval", "1e-4", "--volts-file", "/dev/zero"],
     "waveform file /dev/zero is longer than 65536 bytes"),
    (["-d", "", "info"], "the device path is empty: give the board's device"),
    (["acquire", "waveform", "AIN0", "AOUT0", "--interval", "5e-5"], "interval at 12 bits 5e-05 s is out of range: give 9.8e-05 to 0.065535 s"),
    (["acquire", "waveform", "AIN0", "AOUT0", "--interval", "7e-5", "--bit-depth", "10"],
     "interval at 10 bits 7e-05 s is out of range: give 8.2e-05 to 0.065535 s"),
    (["acquire", "waveform", "AIN0", "AOUT0", "--interval", "1"], "interval at 12 bits 1 s is out of range"),
    (["acquire", "waveform", "AIN0", "AOUT0", "--interval", "1e-4", "--volts", "0.1", "2.5"], "voltage 2.5 V is out of range"),
    (["acquire", "transient", "AIN0", "AOUT0", "--interval", "1e-4", "--step", "1.9"], "step voltage 1.9 V is out of range"),
    (["acquire", "transient", "AIN0", "AOUT0", "--interval", "1e-4", "--step", "1", "--plot", "/no/such/dir/p.png"],
     "plot file /no/such/dir/p.png: directory /no/such/dir does not exist"),
    (["acquire", "waveform", "AIN0", "AOUT0", "--interval", "1e-4", "--plot", "p.xyz"],
     "plot file p.xyz: extension .xyz is not an image format: give one of "),
    (["acquire", "waveform", "AIN0", "AOUT0", "--interval", "1e-4", "--plot", "plot"], "plot file plot has no extension"),
    (["acquire", "waveform", "AIN0", "AOUT0", "--interval", "1e-4", "--plot", "/tmp"], "plot file /tmp is a directory"),
    (["--serial", "zz", "info"], "serial number 'zz' is not a number: give it in decimal or as 0x hex"),
    (["info", "--serial", "0x1FFFFFFFF"], "serial number 0x1FFFFFFFF is out of range: give 0 to 4294967295"),
    (["--lock-timeout", "-1", "info"], "lock time-out -1 s is out of range"),
    (["--virtual-event-rate", "2e8", "info"], "event rate 2e8 is out of range: give 0 (as fast as the link carries) to 1e8"),
    # A file named "-" left in the current directory, or the directory itself taken for the file.
    (["record", "--duration", "0.1", "-o", "-"], "'-' would be a file named '-': this command writes a file, "
                                                 "not standard output"),
    (["sweep", "voltage", "AIN0", "0.1", "--measure", "read=AOUT0", "-o", "-"], "'-' would be a file named '-'"),
    (["export", "nwb", "run.arrows", "-o", "-"], "'-' would be a file named '-'"),
    (["record", "--duration", "0.1", "-o", ""], "the file name is empty: give the file to write"),
    (["reset", "warm"], "invalid choice: 'warm'"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
    ([], "the following arguments are required: COMMAND"),
])
def test_usage_errors_exit_2_with_one_line_and_send_nothing(board, env, tmp_path, args, message):
    # The device is named before or after the subcommand; either way it is never opened.
    placed = ["-d", board.path, *args] if len(args) % 2 else [*args, "--device", board.path]
    error = one_line_error(trelk(*placed, env=env, cwd=tmp_path), 2)
    assert message in error
    assert error.startswith("trelk")
    assert sent(board) == []  # not even the request a closing driver sends
    assert sorted(p.name for p in tmp_path.iterdir()) == ["trelk"]  # nothing written (trelk/: the env's)


# ---- device errors

def test_device_errors_exit_1_with_one_line(env, tmp_path):
    regular = tmp_path / "file"
    regular.write_text("")
    for device, message in [(tmp_path / "missing", "no such device: is the board plugged in?"),
                            (regular, "is not a serial device (not a character device)"),
                            ("/dev/null", "is not a serial device (not a terminal)")]:
        error = one_line_error(trelk("-d", device, "set", "led", "3", env=env), 1)
        assert error.startswith(f"trelk set led: {device}") and message in error


@pytest.mark.skipif(glob.glob("/sys/class/tty/ttyACM*"), reason="a real serial board is attached to this machine")
def test_without_any_board_the_command_says_so(env):
    error = one_line_error(trelk("info", env=env), 1)
    assert "no TRELK board found: plug one in" in error


def test_monitor_needs_a_terminal_and_output_a_place_to_go(board, env):
    error = one_line_error(trelk("-d", board.path, "monitor", env=env, stdin=subprocess.DEVNULL), 2)
    assert error.startswith("trelk monitor: monitor needs a terminal")
    # On a terminal whose type is unknown.
    controller, terminal = os.openpty()
    try:
        result = subprocess.run([*TRELK, "-d", board.path, "monitor"], stdin=terminal, stdout=terminal,
                                stderr=subprocess.PIPE, text=True, timeout=WAIT_S,
                                env={k: v for k, v in env.items() if k != "TERM"})
    finally:
        os.close(terminal)
        os.close(controller)
    assert result.returncode == 2 and "Traceback" not in result.stderr
    assert result.stderr == "trelk monitor: monitor cannot draw on terminal type (TERM is not set): set TERM, " \
                            "e.g. TERM=xterm-256color\n"
    # With standard output closed.
    closed = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh", *TRELK, "-d", board.path, "read", "voltage", "AOUT0"],
                            env=env, capture_output=True, text=True, timeout=WAIT_S)
    assert (closed.returncode, closed.stderr) == (2, "trelk read voltage: standard output is closed: give the "
                                                     "command somewhere to write, e.g. > FILE\n")
    assert sent(board) == []


def test_with_stdout_closed_a_command_whose_data_goes_to_a_file_still_runs(board, env, tmp_path):
    """Started with stdout closed (`>&-`, as a service manager may), only a command whose data is
    standard output refuses: a recording, a sweep and an export write their file."""
    recording, sweep, nwb = tmp_path / "r.arrows", tmp_path / "s.arrows", tmp_path / "r.nwb"
    commands = [
        ["record", "--duration", "0.2", "-o", recording],
        ["sweep", "voltage", "AIN0", "0.1,0.2", "--measure", "read=AOUT0", "-o", sweep],
    ]
    if importlib.util.find_spec("pynwb") is not None:
        commands.append(["export", "nwb", recording, "-o", nwb, "--subject", "subject_id=s1", "--subject",
                         "species=Mus musculus", "--subject", "sex=F", "--subject", "age=P90D"])
    for args in commands:
        result = subprocess.run(closing(">&-", [*TRELK, "-d", board.path, *map(str, args)]), env=env,
                                stderr=subprocess.PIPE, text=True, timeout=WAIT_S)
        assert (result.returncode, result.stderr) == (0, ""), args
    assert load_recording(recording)[1]["ended_cleanly"] is True
    assert list(load_sweep(sweep).column("set")) == pytest.approx([0.1, 0.2], abs=2e-3)
    if importlib.util.find_spec("pynwb") is not None:
        assert nwb.stat().st_size > 0


@pytest.mark.parametrize("count, signum, status, message", [
    ("0", signal.SIGTERM, 0, ""),  # readings until interrupted end as Ctrl-C ends them: with success, the output complete
    ("100000", signal.SIGTERM, 128 + signal.SIGTERM, "trelk read voltage: terminated\n"),
    ("100000", signal.SIGHUP, 128 + signal.SIGHUP, "trelk read voltage: hung up\n"),  # the terminal closed
])
def test_sigterm_stops_a_command_like_ctrl_c_and_its_virtual_board_goes(env, count, signum, status, message):
    child = subprocess.Popen([*TRELK, "--virtual", "read", "voltage", "AOUT0", "--count", count, "--interval", "0.01"],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        announced = child.stderr.readline()
        assert announced.startswith("trelk: using a virtual board at "), announced
        virtual = announced.rsplit(" ", 1)[1].strip()
        assert child.stdout.readline() == "time_s,AOUT0_V\n" and child.stdout.readline().count(",") == 1
        assert os.path.lexists(virtual)
        child.send_signal(signum)
        child.stdout.read()
        assert child.wait(timeout=WAIT_S) == status
        assert child.stderr.read() == message
        assert not os.path.lexists(virtual) and not os.path.exists(os.path.dirname(virtual))
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stderr.close()


# A command that ends, and then a signal, as when a second one is sent just after a first: under
# load it can come while the command's clean-up runs, after it, or while the interpreter exits.
SIGNAL_AFTER_THE_COMMAND = """
import os, signal, sys
from trelk import cli
status = cli.main(sys.argv[2:])
os.kill(os.getpid(), getattr(signal, sys.argv[1]))
sys.exit(status)
"""


@pytest.mark.parametrize("signame", ["SIGINT", "SIGTERM", "SIGHUP"])
def test_a_signal_after_the_command_has_ended_leaves_its_exit_status(env, signame):
    # Killed by the signal, the process would make a shell drop the rest of its command line (as
    # for Ctrl-C), and a traceback would follow what the command said.
    result = subprocess.run([sys.executable, "-c", SIGNAL_AFTER_THE_COMMAND, signame,
                             "--virtual", "read", "voltage", "AOUT0", "--count", "1"],
                            env=env, capture_output=True, text=True, timeout=WAIT_S)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("time_s,AOUT0_V\n") and result.stdout.count("\n") == 2
    assert "Traceback" not in result.stderr and result.stderr.startswith("trelk: using a virtual board at ")


def test_a_busy_device_names_its_holder(board, env):
    with held_by_child(board.path) as child:
        error = one_line_error(trelk("-d", board.path, "info", env=env), 1)
        assert f"{board.path} is held by pid {child.pid}" in error
        waited = trelk("-d", board.path, "--lock-timeout", "0.2", "info", env=env)
        assert waited.returncode == 1 and "Traceback" not in waited.stderr
        told, failed = waited.stderr.splitlines()
        assert told.startswith(f"trelk: waiting for {board.path}: held by pid {child.pid} (python")
        assert failed.startswith(f"trelk info: {board.path} is held by pid {child.pid}")
        assert "after waiting 0.2 s" in failed
        # The way to wait longer is the command's own option, not a script's keyword.
        assert failed.endswith("wait longer for it (--lock-timeout S, or --lock-timeout inf to wait as long as "
                               "it takes)") and "lock_timeout=" not in failed
        board.clear_requests()
    # Let go: the same command now works.
    result = trelk("-d", board.path, "info", env=env)
    assert result.returncode == 0 and "serial number: 12648430 (0xC0FFEE)" in result.stdout


def without_permission_override():
    """In the child, before exec: give up root's licence to open files regardless of their mode."""
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
        if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP: gone from the exec'd program
            os._exit(97)


def test_a_device_without_permission_says_how_to_fix_it(env):
    master, slave = os.openpty()
    try:
        path = os.ttyname(slave)
        if os.geteuid() == 0:
            # Root opens anything: the device goes to another user and the command runs without
            # the capability that would let it through anyway.
            os.chown(path, 65534, 65534)
            os.chmod(path, 0o600)
            extra = {"preexec_fn": without_permission_override}
        else:
            os.chmod(path, 0o000)
            extra = {}
        error = one_line_error(trelk("-d", path, "set", "voltage", "AIN0", "1", env=env, **extra), 1)
        assert error.startswith(f"trelk set voltage: {path}: permission denied: add your user to the dialout group")
        assert "udev rule" in error
        os.set_blocking(master, False)
        with pytest.raises(BlockingIOError):
            os.read(master, 100)  # nothing was written to the device
    finally:
        os.close(slave)
        os.close(master)


# ---- doing things

def test_set_read_reset_and_info_on_a_board(board, env):
    result = trelk("set", "voltage", "ain4", "1.0", "--device", board.path, env=env)
    assert result.returncode == 0 and result.stderr == ""
    assert float(result.stdout) == pytest.approx(1.0, abs=0.0018)
    assert board.dac_code(4) == 568
    # One request, and the one a closing driver sends.
    assert [t for t, _ in board.requests()] == [3, 2]

    result = trelk("-d", board.path, "read", "voltage", "AOUT4", "AOUT5", "--count", "3", "--interval", "0.01", env=env)
    assert result.returncode == 0, result.stderr
    rows = list(csv.reader(io.StringIO(result.stdout)))
    assert rows[0] == ["time_s", "AOUT4_V", "AOUT5_V"]
    assert len(rows) == 4
    times = [float(r[0]) for r in rows[1:]]
    assert times == sorted(times) and times[2] >= 0.02
    assert all(float(r[1]) == pytest.approx(1.0, abs=0.01) and float(r[2]) < 0.01 for r in rows[1:])

    assert trelk("-d", board.path, "set", "led", "200", env=env).returncode == 0
    assert board.led_intensity() == 200
    assert trelk("-d", board.path, "set", "bit-depth", "10", env=env).returncode == 0
    assert board.bit_depth() == 10
    result = trelk("-d", board.path, "reset", "soft", env=env)
    assert (result.returncode, result.stdout) == (0, "Success\n")
    assert (board.dac_code(4), board.led_intensity(), board.bit_depth()) == (0, 0, 12)

    result = trelk("-d", board.path, "info", env=env)
    assert result.returncode == 0
    assert f"device: {board.path}\n" in result.stdout
    assert "firmware: 1.12.5\n" in result.stdout and "serial number: 12648430 (0xC0FFEE)\n" in result.stdout


def test_a_refused_reset_exits_1(board, env):
    board.set_hard_reset_mode(pytrelk_virtual.HardResetMode.NotSupported)
    result = trelk("-d", board.path, "reset", "hard", env=env)
    assert (result.returncode, result.stdout) == (1, "HardResetNotSupported\n")
    assert "ended in HardResetNotSupported" in result.stderr


def test_acquisitions_write_csv_and_a_plot(board, env, tmp_path):
    board.set_time_constant(0.0005)
    board.set_sample_count(50)
    plot = tmp_path / "step.png"
    result = trelk("-d", board.path, "acquire", "transient", "AIN1", "AOUT1", "--interval", "1e-4", "--step", "1.2",
                   "--plot", plot, env=env)
    assert result.returncode == 0, result.stderr
    rows = list(csv.reader(io.StringIO(result.stdout)))
    assert rows[0] == ["time_s", "AOUT1_V"] and len(rows) == 51
    assert float(rows[1][0]) == 0.0 and float(rows[2][0]) == pytest.approx(1e-4)
    samples = [float(r[1]) for r in rows[1:]]
    assert samples[0] < 0.01 and samples[-1] == pytest.approx(1.2, abs=0.01)  # the step, low-passed
    assert plot.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")

    result = trelk("-d", board.path, "acquire", "waveform", "AIN1", "AOUT1", "--interval", "2e-4", "--bit-depth", "10",
                   "--volts", "0", "1.8", env=env)
    assert result.returncode == 0, result.stderr
    assert board.stored_waveform() == [0, 1022] and board.bit_depth() == 10
    assert len(result.stdout.splitlines()) == 51


def test_list_and_serial_number_choice_see_published_boards(board, env, tmp_path):
    directory = tmp_path / "trelk" / "boards"
    publisher = publish(directory / "1-1.json", record(board, 1, serial_number=0xC0FFEE))
    try:
        result = trelk("list", "--json", env=env)
        assert result.returncode == 0, result.stderr
        listed = json.loads(result.stdout)
        assert [(b["path"], b["kind"], b["serial_number"], b["state"]) for b in listed] == \
            [(board.path, "virtual", 0xC0FFEE, "free")]
        table = trelk("list", env=env)
        assert table.stdout.splitlines()[0].split() == ["DEVICE", "KIND", "USB", "ID", "USB", "SERIAL", "FIRMWARE",
                                                        "SERIAL", "NUMBER", "STATE"]
        assert board.path in table.stdout and "12648430 (0xC0FFEE)" in table.stdout

        result = trelk("--serial", "0xc0ffee", "set", "led", "9", env=env)
        assert result.returncode == 0, result.stderr
        assert board.led_intensity() == 9
        assert trelk("set", "led", "10", env=env).returncode == 0  # the one board there is
        assert board.led_intensity() == 10
        error = one_line_error(trelk("--serial", "5", "info", env=env), 1)
        assert "no board with serial number 5 (0x5): found " + board.path in error
    finally:
        release(publisher)


def test_virtual_runs_any_command_on_a_fresh_board(env):
    result = trelk("--virtual", "set", "voltage", "AIN0", "1.8", env=env)
    assert result.returncode == 0
    assert float(result.stdout) == pytest.approx(1.7982407, abs=1e-6)
    assert result.stderr.startswith("trelk: using a virtual board at ")


def test_a_reader_that_goes_away_or_ctrl_c_ends_the_readings_cleanly(board, env):
    for stop in ("close the pipe", "interrupt"):
        child = subprocess.Popen([*TRELK, "-d", board.path, "read", "voltage", "AOUT0", "--count", "0", "--interval",
                                  "0.001"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "time_s,AOUT0_V\n"
            assert child.stdout.readline().count(",") == 1
            if stop == "interrupt":
                child.send_signal(signal.SIGINT)
                child.stdout.read()
            child.stdout.close()
            assert child.wait(timeout=WAIT_S) == 0, stop
            assert "Traceback" not in child.stderr.read()
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            child.stderr.close()


def test_record_takes_the_board_chosen_before_it(board, env, tmp_path):
    from trelk.recording import load_recording

    out = tmp_path / "run.arrows"
    result = trelk("-d", board.path, "record", "--duration", "0.3", "-o", out, env=env)
    assert result.returncode == 0, result.stderr
    events, meta = load_recording(out)
    assert meta["ended_cleanly"] and len(events) > 0
    with held_by_child(board.path) as child:
        error = one_line_error(trelk("record", "--duration", "0.3", "-o", tmp_path / "again.arrows",
                                     "--device", board.path, env=env), 1)
        assert f"{board.path} is held by pid {child.pid}" in error
    assert not (tmp_path / "again.arrows").exists()


def test_record_refuses_a_board_chosen_twice_and_keeps_the_virtual_event_rate(board, env, tmp_path):
    from trelk.recording import load_recording

    out = tmp_path / "twice.arrows"
    for args in (["-s", "1", "record", "--virtual"], ["-d", "/dev/nonexistent", "record", "--virtual"],
                 ["--virtual", "record", board.path], ["record", board.path, "-s", "1"],
                 ["-d", board.path, "record", board.path]):
        error = one_line_error(trelk(*args, "--duration", "0.2", "-o", out, env=env), 2)
        assert error.startswith("trelk record: the board is chosen twice"), args
    assert not out.exists() and sent(board) == []

    for args in (["--virtual-event-rate", "100000", "record", "--virtual"],
                 ["--virtual", "--virtual-event-rate", "100000", "record"]):
        out.unlink(missing_ok=True)
        result = trelk(*args, "--duration", "0.5", "-o", out, env=env)
        assert result.returncode == 0, result.stderr
        events, meta = load_recording(out)
        assert meta["user"] == {"virtual_board": True}
        assert len(events) > 20000, args  # 1000/s would give 500


# ---- closed and redirected standard streams

def closing(streams, command):
    """`command` run with the descriptors named in `streams` ("<&-", "2>&-", ...) really closed."""
    return ["sh", "-c", f'exec "$@" {streams}', "sh", *command]


@pytest.mark.parametrize("streams", ["2>&-", "<&- 2>&-"])
def test_with_stderr_closed_messages_are_dropped_never_written_into_the_data(board, env, tmp_path, streams):
    """Python leaves sys.stderr None when descriptor 2 is closed, and print() then writes to
    standard output: every message would land in the data. They must be dropped, as cat drops its
    complaints, whatever the outcome of the command."""
    cases = [
        # (arguments, exit status, what standard output holds)
        (["--virtual", "read", "voltage", "AOUT0", "--count", "2"], 0, "csv"),   # "using a virtual board"
        (["--virtual", "info"], 0, "info"),
        (["list"], 0, ""),                                                       # "no boards found"
        (["set", "voltage", "AIN0", "5"], 2, ""),                                # a usage error
        (["-d", tmp_path / "missing", "info"], 1, ""),                           # a device error
        (["-d", board.path, "--lock-timeout", "0.2", "info"], 1, ""),            # waiting, then busy
        (["record", "--virtual", "--duration", "0.2", "-o", tmp_path / "r.arrows"], 0, ""),
        (["--virtual", "set", "voltage", "AIN0", "1.2"], 0, "value"),
        (["--virtual", "send", "pulse", "--count", "3"], 0, "3\n"),
        (["--virtual", "sweep", "voltage", "AIN0", "0.1,0.2", "--measure", "read=AOUT0", "--progress",
          "-o", tmp_path / "s.arrows"], 0, "sweep"),
    ]
    if importlib.util.find_spec("pynwb") is not None:
        # Told that the file has no subject, which archives want.
        cases.append((["export", "nwb", tmp_path / "r.arrows", "-o", tmp_path / "r.nwb"], 0, ""))
    with held_by_child(board.path):
        for args, status, expected in cases:
            result = subprocess.run(closing(streams, [*TRELK, *map(str, args)]), env=env, stdout=subprocess.PIPE,
                                    text=True, timeout=WAIT_S)
            assert result.returncode == status, (args, result.stdout)
            if expected == "csv":
                lines = result.stdout.splitlines()
                assert lines[0] == "time_s,AOUT0_V" and len(lines) == 3, result.stdout
                assert all(line.count(",") == 1 and not line.startswith("trelk") for line in lines[1:])
            elif expected == "info":
                assert result.stdout.startswith("device: ") and "trelk:" not in result.stdout, result.stdout
            elif expected == "value":
                assert float(result.stdout) == pytest.approx(1.2, abs=2e-3), result.stdout
            elif expected == "sweep":
                rows = list(csv.reader(io.StringIO(result.stdout)))
                assert rows[0][:2] == ["point", "value"] and [row[0] for row in rows[1:]] == ["0", "1"], result.stdout
            else:
                assert result.stdout == expected, (args, result.stdout)
    assert (tmp_path / "r.arrows").stat().st_size > 0


@pytest.fixture
def gone_reader():
    """The writing end of a pipe whose reader has already left (`| head` that finished first)."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    yield write_end
    os.close(write_end)


# Commands that print a little and end: what they write waits in Python's buffer until the
# interpreter flushes it on the way out, where a failure ends in "Exception ignored" and status 120.
SHORT_COMMANDS = [
    (["info"], 0),
    (["set", "voltage", "AIN0", "1"], 0),
    (["send", "pulse"], 0),
    (["list", "--json"], 0),
    (["--help"], 0),
    (["set", "voltage", "AIN0", "5"], 2),  # a usage error, told by argparse
    (["-d", "/nonexistent/tty", "info"], 1),
]


def buffered(env):
    """The environment a user has: stdout buffered as Python buffers a pipe or file by default."""
    return {k: v for k, v in env.items() if k != "PYTHONUNBUFFERED"}


def test_a_reader_gone_from_stdout_is_no_failure_and_no_traceback(board, env, gone_reader):
    for args, status in SHORT_COMMANDS:
        result = subprocess.run([*TRELK, "-d", board.path, *args], env=buffered(env), stdout=gone_reader,
                                stderr=subprocess.PIPE, text=True, timeout=WAIT_S)
        assert result.returncode == status, (args, result.stderr)
        assert "Exception" not in result.stderr and "Traceback" not in result.stderr, (args, result.stderr)


def test_stdout_that_cannot_be_written_fails_the_command_with_one_line(board, env):
    with open("/dev/full", "w") as full:
        for args, status in SHORT_COMMANDS:
            result = subprocess.run([*TRELK, "-d", board.path, *args], env=buffered(env), stdout=full,
                                    stderr=subprocess.PIPE, text=True, timeout=WAIT_S)
            assert "Exception" not in result.stderr and "Traceback" not in result.stderr, (args, result.stderr)
            if status == 0:
                prog = "trelk" if args == ["--help"] else "trelk " + " ".join(args[:2] if args[0] in ("set", "send")
                                                                               else args[:1])
                assert (result.returncode, result.stderr) == (
                    1, f"{prog}: cannot write standard output: No space left on device\n"), args
            else:
                assert result.returncode == status, (args, result.stderr)


def test_a_reader_gone_from_stderr_changes_neither_the_data_nor_the_status(board, env, gone_reader):
    for args, status in SHORT_COMMANDS:
        result = subprocess.run([*TRELK, "-d", board.path, *args], env=buffered(env), stdout=subprocess.PIPE,
                                stderr=gone_reader, text=True, timeout=WAIT_S)
        assert result.returncode == status, args
        if args == ["info"]:
            assert result.stdout.startswith(f"device: {board.path}\n"), result.stdout
    # A message that cannot be shown is dropped: the device error is still status 1, nothing on stdout.
    assert result.stdout == ""


def test_a_hard_reset_counts_the_seconds_it_waits_on_a_terminal(env):
    """pytrelk holds every thread of the process through a hard reset's wait: the line that counts
    the seconds on standard error must still move, and end with the time it took."""
    controller, terminal = os.openpty()
    try:
        child = subprocess.Popen([*TRELK, "--virtual", "reset", "hard"], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=terminal)
    finally:
        os.close(terminal)
    try:
        shown = read_terminal(controller)
        assert child.wait(timeout=WAIT_S) == 0
        assert child.stdout.read() == b"Success\n"
    finally:
        os.close(controller)
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
    announced, counting = shown.decode().split("\r\n", 1)
    assert announced.startswith("trelk: using a virtual board at ")
    path = announced.rsplit(" ", 1)[1]
    line = f"trelk reset: waiting for {path} to restart (about 10 s): "
    frames = counting.split("\r")
    assert frames[0] == "" and frames[-1] == "\n", counting
    seconds = [frame[len(line):].removesuffix("\x1b[K") for frame in frames[1:-1]]
    assert all(frame.startswith(line) for frame in frames[1:-1]), counting
    # The count goes up by one each second, from 0, and the last frame gives the time it took.
    assert seconds[:-1] == [f"{n} s" for n in range(len(seconds) - 1)] and len(seconds) >= 10, seconds
    assert 10.0 <= float(seconds[-1].removesuffix(" s")) < 10.0 + WAIT_S, seconds


def test_a_hard_reset_says_once_that_it_waits_where_stderr_is_no_terminal(board, env):
    board.set_hard_reset_mode(pytrelk_virtual.HardResetMode.NotSupported)
    result = trelk("-d", board.path, "reset", "hard", env=env)
    assert (result.returncode, result.stdout) == (1, "HardResetNotSupported\n")
    waiting, waited, refused = result.stderr.splitlines()
    assert waiting == f"trelk reset: waiting for {board.path} to restart (about 10 s)"
    assert waited.startswith("trelk reset: waited ") and waited.endswith(" s")
    assert refused == f"trelk reset: the hard reset of {board.path} ended in HardResetNotSupported"
