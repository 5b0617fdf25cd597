#!/usr/bin/env python3
"""A client of the push service's pipe written from the wire format alone
(frames and the named-value stream), independent of the C++ code.

    pipe_client.py <socket path>

Runs one connection with several request/answer pairs and checks every
answer; exit status 0 when all is as expected, 1 with a message otherwise.
"""
import socket
import struct
import sys
import time

CLOSE_MARKER = struct.pack('<q', -1)


def entry(name, value):
    """One stream entry: int32 name size, UTF-16LE name, int64 value size, value."""
    wire_name = name.encode('utf-16-le')
    return struct.pack('<i', len(wire_name)) + wire_name + struct.pack('<q', len(value)) + value


def frame(data, id_length=0):
    """A frame without id: int64 id length, int64 data length, data."""
    return struct.pack('<q', id_length) + struct.pack('<q', len(data)) + data


def parse_stream(data):
    values = {}
    pos = 0
    while pos < len(data):
        (name_size,) = struct.unpack_from('<i', data, pos)
        pos += 4
        name = data[pos:pos + name_size].decode('utf-16-le')
        pos += name_size
        (value_size,) = struct.unpack_from('<q', data, pos)
        pos += 8
        values.setdefault(name, data[pos:pos + value_size])
        pos += value_size
    if pos != len(data):
        raise AssertionError('stream overruns its data: %r' % data)
    return values


def recv_exact(sock, size):
    out = b''
    while len(out) < size:
        chunk = sock.recv(size - len(out))
        if not chunk:
            raise AssertionError('connection closed after %d of %d bytes' % (len(out), size))
        out += chunk
    return out


def read_answer(sock):
    (id_length,) = struct.unpack('<q', recv_exact(sock, 8))
    ident = recv_exact(sock, id_length).decode('utf-16-le') if id_length > 0 else ''
    (data_length,) = struct.unpack('<q', recv_exact(sock, 8))
    data = recv_exact(sock, data_length) if data_length > 0 else b''
    return ident, parse_stream(data)


def expect(what, got, wanted):
    if got != wanted:
        raise AssertionError('%s: got %r, wanted %r' % (what, got, wanted))


def main(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(20)
    sock.connect(path)

    # 1. SIGNAL: the answer is the 16 bytes of an empty frame.
    sock.sendall(frame(entry('Command', b'SIGNAL') + entry('Consumer', b'py-consumer')))
    expect('SIGNAL answer', recv_exact(sock, 16), bytes(16))

    # 2. A second pair on the same connection, sent with id length -2 (no id).
    text = b'\xb2\xe2\xca\xd4 text'
    sock.sendall(frame(entry('Command', b'ECHO') + entry('Text', text), id_length=-2))
    expect('ECHO answer', read_answer(sock), ('', {'Echo': text, 'Success': b'\x01'}))

    # 3. The 32-byte SIGNAL stream arriving in writes of 10, 10 and 12 bytes.
    body = entry('Command', b'SIGNAL')
    expect('SIGNAL entry size', len(body), 32)
    sock.sendall(struct.pack('<qq', 0, 32))
    for piece in (body[:10], body[10:20], body[20:]):
        time.sleep(0.05)
        sock.sendall(piece)
    expect('pieced SIGNAL answer', recv_exact(sock, 16), bytes(16))

    # 4. An unknown command: an empty answer too.
    sock.sendall(frame(entry('Command', b'NO-SUCH-COMMAND')))
    expect('unknown command answer', recv_exact(sock, 16), bytes(16))

    # 5. The close marker: the service ends the connection.
    sock.sendall(CLOSE_MARKER)
    expect('after the close marker', sock.recv(1), b'')
    sock.close()
    print('ok')


if __name__ == '__main__':
    try:
        main(sys.argv[1])
    except Exception as error:  # reported to the test through the exit status
        print('pipe_client: %s' % error, file=sys.stderr)
        sys.exit(1)
