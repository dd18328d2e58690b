"""tulvexa in a real 80x25 terminal: tmux runs it, send-keys types, capture-pane reads the screen."""
import os
import shlex
import shutil
import subprocess
import time
import uuid

from board import BIN


class TmuxScreen:
    def __init__(self, board, rows=25, columns=80):
        self.board = board
        self.socket = f"tulvexa-{uuid.uuid4().hex[:8]}"
        self.status_file = board.root / "exit-status"
        env = " ".join(f"{k}={shlex.quote(v)}" for k, v in board.env().items()
                       if k in ("DOS_DRIVES", "PATH", "HOME", "LANG", "LC_ALL"))
        # After the program: its exit status and whether the terminal is back in normal mode.
        script = (f"cd {shlex.quote(str(board.work))} && env {env} {shlex.quote(str(BIN))}; "
                  f"echo $? > {shlex.quote(str(self.status_file))}.tmp; "
                  f"stty -a >> {shlex.quote(str(self.status_file))}.tmp; "
                  f"mv {shlex.quote(str(self.status_file))}.tmp {shlex.quote(str(self.status_file))}; "
                  f"sleep 600")
        self.config = board.root / "tmux.conf"
        self.config.write_text("set -g status off\n")
        # The program starts once the pane's output is recorded: the bytes it sent, bells included.
        self.output_file = board.root / "terminal-output"
        started = board.root / "recording"
        script = (f"while [ ! -e {shlex.quote(str(started))} ]; do sleep 0.05; done; " + script)
        self.tmux("new-session", "-d", "-x", str(columns), "-y", str(rows), "-s", "t",
                  "sh", "-c", script)
        self.tmux("pipe-pane", "-t", "t", f"cat > {shlex.quote(str(self.output_file))}")
        started.touch()

    @staticmethod
    def available():
        return shutil.which("tmux") is not None

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", str(self.config), *args],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True,
                              env={**os.environ, "TERM": "xterm-256color"}).stdout

    def output(self, until=lambda sent: True, timeout=10):
        """Every byte the program sent to the terminal, once `until` holds of it (tmux hands the
        pane's output to the recorder a little after the screen shows it)."""
        deadline = time.monotonic() + timeout
        while True:
            sent = self.output_file.read_bytes() if self.output_file.exists() else b""
            if until(sent) or time.monotonic() > deadline:
                return sent
            time.sleep(0.05)

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], stderr=subprocess.DEVNULL)

    def type(self, *keys):
        """Keys as tmux names them (Enter, Escape, Left, ...) or literal text."""
        for key in keys:
            if key in ("Enter", "Escape", "Left", "Right", "Home", "End", "BSpace", "DC", "IC",
                       "Tab", "C-c"):
                self.tmux("send-keys", "-t", "t", key)
            else:
                self.tmux("send-keys", "-t", "t", "-l", key)

    def rows(self):
        """The 25 rows as the terminal shows them (UTF-8 text, trailing blanks removed)."""
        text = self.tmux("capture-pane", "-t", "t", "-p").decode("utf-8")
        rows = text.split("\n")
        return [row.rstrip() for row in (rows + [""] * 25)[:25]]

    def colored_rows(self):
        return self.tmux("capture-pane", "-t", "t", "-p", "-e").decode("utf-8").split("\n")

    def cursor(self):
        x, y = self.tmux("display-message", "-t", "t", "-p", "#{cursor_x} #{cursor_y}").split()
        return int(y) + 1, int(x) + 1

    def wait_for(self, predicate, timeout=30):
        """Polls the screen until predicate(rows) holds; returns the rows."""
        deadline = time.monotonic() + timeout
        while True:
            rows = self.rows()
            if predicate(rows):
                return rows
            if time.monotonic() > deadline:
                raise AssertionError("screen never showed it:\n" + "\n".join(rows))
            time.sleep(0.05)

    def wait_for_row(self, row, text, timeout=30):
        return self.wait_for(lambda rows: rows[row - 1] == text, timeout)

    def exit_status(self, timeout=30):
        """(exit status, stty -a output) once the program has ended."""
        deadline = time.monotonic() + timeout
        while not self.status_file.exists():
            if time.monotonic() > deadline:
                raise AssertionError("the program did not end:\n" + "\n".join(self.rows()))
            time.sleep(0.05)
        code, stty = self.status_file.read_text().split("\n", 1)
        return int(code), stty


class TmuxScreenWith(TmuxScreen):
    """A TmuxScreen whose program also sees `env` and the terminal type `term`."""

    def __init__(self, board, env=None, term=None, rows=25, columns=80):
        self.extra_env = dict(env or {})
        self.term = term
        super().__init__(board, rows, columns)

    def tmux(self, *args):
        if args and args[0] == "new-session":
            if self.term is not None:
                with open(self.config, "a") as config:
                    config.write(f"set -g default-terminal {self.term}\n")
            extra = [item for k, v in self.extra_env.items() for item in ("-e", f"{k}={v}")]
            args = (args[0], *extra, *args[1:])
        return super().tmux(*args)
