#!/usr/bin/env python3
"""A local HTTPS server for the self-update tests, with a test-only certificate authority.

    feed_server.py --root <folder> --certs <folder> [--other-ca]

Makes a throw-away CA and a certificate for localhost/127.0.0.1 signed by it in the certs folder
(ca.pem, server.pem, server.key; with --other-ca the server certificate comes from a second CA that
the program is never told about), serves the root folder over HTTPS on a free loopback port and
prints "READY <port>" once it listens. Besides the files:
  /stall          headers for a large body, then nothing
  /endless        an endless body
  /slow/<p>       the file <p> at about 10 KB/s, steadily (1 KB every 0.1 s)
  /big404         a 404 answer with a 2 MiB page
  /to-http/<p>    a redirect to http://127.0.0.1:<port>/<p>
  /to-https/<p>   a redirect to https://127.0.0.1:<port>/<p>
  /hops/<n>/<p>   a chain of n redirects (to /hops/<n-1>/<p>, ..., the last to /<p>)
  /loop/a/<p>     a redirect to /loop/b/<p>, which redirects back to /loop/a/<p>
Every request is logged to standard error as "GET <path> <User-Agent>".
"""
import argparse
import datetime
import http.server
import ipaddress
import os
import ssl
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def make_ca(name):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_server_cert(ca_key, ca_cert):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_cert.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def write_pem(path, data):
    with open(path, "wb") as f:
        f.write(data)


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        sys.stderr.write("GET %s %s\n" % (self.path, self.headers.get("User-Agent", "")))
        sys.stderr.flush()
        port = self.server.server_address[1]
        if self.path.startswith("/hops/"):
            count, rest = self.path[len("/hops/"):].split("/", 1)
            count = int(count)
            self.redirect("/hops/%d/%s" % (count - 1, rest) if count > 1 else "/" + rest)
            return
        if self.path.startswith("/loop/a/") or self.path.startswith("/loop/b/"):
            other = "b" if self.path.startswith("/loop/a/") else "a"
            self.redirect("/loop/%s/%s" % (other, self.path[len("/loop/a/"):]))
            return
        if self.path.startswith("/to-http/") or self.path.startswith("/to-https/"):
            scheme = "http" if self.path.startswith("/to-http/") else "https"
            rest = self.path.split("/", 2)[2]
            self.redirect("%s://127.0.0.1:%d/%s" % (scheme, port, rest))
            return
        if self.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.flush()
            time.sleep(3600)
            return
        if self.path.startswith("/slow/"):
            with open(self.path[len("/slow/"):], "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            try:
                for at in range(0, len(data), 1024):
                    self.wfile.write(data[at:at + 1024])
                    self.wfile.flush()
                    time.sleep(0.1)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            return
        if self.path == "/big404":
            page = b"<html><body>" + b"Not Found " * (2 << 17) + b"</body></html>"
            self.send_response(404)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            try:
                self.wfile.write(page)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            return
        if self.path == "/endless":
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.end_headers()
            chunk = b"\0" * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                return
        super().do_GET()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--certs", required=True)
    parser.add_argument("--other-ca", action="store_true")
    args = parser.parse_args()

    ca_key, ca_cert = make_ca("Pelix Remote test CA (tests only)")
    write_pem(os.path.join(args.certs, "ca.pem"), ca_cert.public_bytes(serialization.Encoding.PEM))
    signer_key, signer_cert = make_ca("Unknown test CA") if args.other_ca else (ca_key, ca_cert)
    key, cert = make_server_cert(signer_key, signer_cert)
    server_pem = os.path.join(args.certs, "server.pem")
    server_key = os.path.join(args.certs, "server.key")
    write_pem(server_pem, cert.public_bytes(serialization.Encoding.PEM))
    write_pem(server_key, key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                            serialization.NoEncryption()))

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(server_pem, server_key)
    os.chdir(args.root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("READY %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
