#!/usr/bin/env python3
"""A local HTTPS server that stands in for the kit's download host in the online tests.

    https_server.py WORK ROOT [HOST]

Makes a throwaway certificate authority and a server certificate for HOST (default
downloads.corvane.example) with openssl in WORK, listens on 127.0.0.1 with a port the system
chooses, and writes WORK/.curlrc so that curl, started with CURL_HOME=WORK, reaches HOST:443 at
this server and trusts the test authority, while the addresses on curl's command line stay the
real ones. Then it prints the port on one line and serves until it is killed.

GET /PATH serves ROOT/PATH with its length. Two prefixes change the answer:
  /no-length/PATH        ROOT/PATH without a Content-Length (the body ends when the connection
                         closes), so curl cannot refuse it by its announced size
  /redirect-to-http/PATH a 302 redirection to http://HOST/PATH
Every request's path is appended as one line to WORK/requests.log as it arrives.
"""
import http.server
import os
import ssl
import subprocess
import sys


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certificates(work, host):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Corvane test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
            cwd=work)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={host}", cwd=work)
    with open(os.path.join(work, "server.ext"), "w", encoding="ascii") as f:
        f.write(f"subjectAltName=DNS:{host}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=work)


def main():
    work, root = sys.argv[1], sys.argv[2]
    host = sys.argv[3] if len(sys.argv) > 3 else "downloads.corvane.example"
    make_certificates(work, host)
    log = open(os.path.join(work, "requests.log"), "a", encoding="utf-8", buffering=1)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format, *args):
            pass  # nobody reads this server's standard error

        def do_GET(self):
            log.write(self.path + "\n")
            path = self.path
            if path.startswith("/redirect-to-http/"):
                self.send_response(302)
                self.send_header("Location", f"http://{host}/" + path[len("/redirect-to-http/"):])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            announce_length = not path.startswith("/no-length/")
            if not announce_length:
                path = "/" + path[len("/no-length/"):]
            file = os.path.join(root, *[p for p in path.split("/") if p not in ("", ".", "..")])
            if not os.path.isfile(file):
                self.send_error(404)
                return
            with open(file, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            if announce_length:
                self.send_header("Content-Length", str(len(body)))
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(work, "server.pem"), os.path.join(work, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    with open(os.path.join(work, ".curlrc"), "w", encoding="utf-8") as f:
        f.write(f'connect-to = "{host}:443:127.0.0.1:{port}"\n')
        f.write(f'cacert = "{os.path.join(os.path.abspath(work), "ca.pem")}"\n')
    print(port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
