#!/usr/bin/python3
# The device side of the USB lab's Canon RF PZA gadget: answers the adapter's requests on the
# gadget-side tty ($USBLAB_GADGET_NODE) with zoom 1000, focus 0xC001, iris 7 and the lens name
# "A" followed by 0xC2.
import os
import sys
import termios
import time
import tty

VALUES = {0xC1: 1000, 0xC3: 0xC001, 0xC5: 7}


def answer(frame):
    if frame[:2] == b"\x80\xc6":
        return b"\x80\xc6\xbf"
    if frame[:2] == b"\x86\xc0":
        return b"\x86\xc0\x00\x00\x00\xbf"
    if frame[:3] == b"\xbe\x80\x81":
        return b"\xbe\x80\x81\x00\x00\x04\x00\x41\x01\x42\xbf"
    if len(frame) == 3 and frame[0] == 0x94:
        value = VALUES.get(frame[1], 0)
        return bytes([0x94, frame[1], (value >> 14) & 0x03, (value >> 7) & 0x7F, value & 0x7F, 0xBF])
    return b""


def serve(fd):
    pending = b""
    while True:
        data = os.read(fd, 64)
        if not data:
            time.sleep(0.05)
            continue
        pending += data
        while b"\xbf" in pending:
            frame, _, pending = pending.partition(b"\xbf")
            reply = answer(frame + b"\xbf")
            if reply:
                os.write(fd, reply)


def main():
    node = os.environ["USBLAB_GADGET_NODE"]
    while True:
        try:
            fd = os.open(node, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd)
            serve(fd)
        except OSError as error:
            print("canon adapter:", error, file=sys.stderr, flush=True)
            time.sleep(0.2)


main()
