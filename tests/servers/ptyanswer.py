#!/usr/bin/env python3
"""Runs a program on a pseudo-terminal as a player at a terminal would: once
its output shows TRIGGER it types Ctrl-C (INTERRUPT_DELAY seconds later),
and ANSWER_DELAY seconds after its output shows QUESTION it types the ANSWER
line. Prints everything the program wrote
and exits with the program's exit status (128 + signal when killed, 124 when
it had to be stopped after TIMEOUT seconds).

With --hold-main first, just before the answer every thread of the program
is put on one processor and its main thread in the lowest scheduling class:
a thread the main thread wakes then runs at once, before the main thread's
next step. This makes an order fault between waking a held thread and telling
it something show every time. When the system refuses that, the driver
says so on its last line and answers as usual.

Usage: ptyanswer.py [--hold-main] TRIGGER INTERRUPT_DELAY QUESTION ANSWER
                    ANSWER_DELAY TIMEOUT PROGRAM [ARGS...]
"""

import os
import pty
import select
import signal
import sys
import time

note = ""
hold_main = len(sys.argv) > 1 and sys.argv[1] == "--hold-main"
if hold_main:
    del sys.argv[1]
trigger, question, answer = (sys.argv[i].encode() for i in (1, 3, 4))
interrupt_delay, delay, timeout = (float(sys.argv[i]) for i in (2, 5, 6))
program = sys.argv[7:]

pid, fd = pty.fork()
if pid == 0:
    os.execv(program[0], program)


def hold_main_thread():
    global note
    cpu = min(os.sched_getaffinity(0))
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            os.sched_setaffinity(int(task), {cpu})
        except ProcessLookupError:
            pass  # a thread that has ended
        except OSError as e:
            note = f"ptyanswer: --hold-main not possible here ({e}); answered as usual\n"
            return
    try:
        os.sched_setscheduler(pid, os.SCHED_IDLE, os.sched_param(0))
    except OSError as e:
        note = f"ptyanswer: --hold-main not possible here ({e}); answered as usual\n"

output = b""
triggered_at = None
interrupted = False
asked_at = None
answered = False
deadline = time.monotonic() + timeout
status = None
while time.monotonic() < deadline:
    ready, _, _ = select.select([fd], [], [], 0.05)
    if ready:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            chunk = b""
        if not chunk:
            break
        output += chunk
    if triggered_at is None and trigger in output:
        triggered_at = time.monotonic()
    if triggered_at is not None and not interrupted and \
            time.monotonic() - triggered_at >= interrupt_delay:
        os.write(fd, b"\x03")
        interrupted = True
    if interrupted and asked_at is None and question in output.split(trigger, 1)[-1]:
        asked_at = time.monotonic()
    if asked_at is not None and not answered and time.monotonic() - asked_at >= delay:
        if hold_main:
            hold_main_thread()
        os.write(fd, answer + b"\n")
        answered = True
else:
    os.kill(pid, signal.SIGKILL)
    status = 124

_, wait_status = os.waitpid(pid, 0)
if status is None:
    if os.WIFEXITED(wait_status):
        status = os.WEXITSTATUS(wait_status)
    else:
        status = 128 + os.WTERMSIG(wait_status)
sys.stdout.write(output.decode("utf-8", "replace") + note)
sys.exit(status)
