"""A certificate authority of the lab's own, for trackers over HTTPS. Nothing
trusts it unless told: a test hands its certificate to btfetch through
OpenSSL's standard SSL_CERT_FILE."""

import subprocess

# Long enough for any run, short enough to be useless after it.
VALID_DAYS = 2


class LabCertificates:
    """In directory: the authority's certificate (authority), and a key and
    a certificate signed by it for the host names (server_key,
    server_chain), made with openssl."""

    def __init__(self, directory, hosts):
        directory.mkdir(parents=True, exist_ok=True)
        self.authority = directory / "lab-ca.pem"
        self.server_key = directory / "server.key"
        self.server_chain = directory / "server.pem"
        ca_key, request = directory / "lab-ca.key", directory / "server.csr"
        extensions = directory / "server.ext"
        extensions.write_text("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                              "subjectAltName=" + ",".join(f"DNS:{h}" for h in sorted(hosts)) + "\n")
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for args in (
                ["req", "-x509", *key, "-keyout", ca_key, "-out", self.authority,
                 "-days", VALID_DAYS, "-subj", "/CN=btfetch test lab authority",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
                ["req", *key, "-keyout", self.server_key, "-out", request,
                 "-subj", f"/CN={sorted(hosts)[0]}"],
                ["x509", "-req", "-in", request, "-CA", self.authority, "-CAkey", ca_key,
                 "-CAcreateserial", "-out", self.server_chain, "-days", VALID_DAYS,
                 "-extfile", extensions]):
            subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True)
