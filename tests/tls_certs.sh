# Sourced by the bridge's TLS tests: CAs and certificates they sign, made
# with openssl in $certs (made here), which the sourcing script sets, as it
# defines fail.
#   new_ca NAME; new_cert CA NAME SAN [START END]
mkdir "$certs"
# A CA signs with `openssl ca`, which takes a certificate's dates as given,
# so that an expired one can be made; the names asked for (subjectAltName)
# are copied from each request.
# new_ca NAME: a CA's key and self-signed certificate, and its database.
new_ca() {
    mkdir "$certs/$1"
    : >"$certs/$1/index.txt"
    cat >"$certs/$1/ca.cnf" <<CNF
[ca]
default_ca = signer
[signer]
database = $certs/$1/index.txt
new_certs_dir = $certs/$1
certificate = $certs/$1.crt
private_key = $certs/$1.key
rand_serial = yes
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
x509_extensions = leaf
[anything]
commonName = supplied
[leaf]
basicConstraints = CA:FALSE
CNF
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=$1" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -keyout "$certs/$1.key" -out "$certs/$1.crt" 2>"$certs/$1.err" || fail "no CA: $(cat "$certs/$1.err")"
}
# new_cert CA NAME SAN [START END]: a key and a certificate that CA signs,
# for the names in SAN, valid for 30 days from now or from START to END.
new_cert() {
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$2" \
        -addext "subjectAltName=$3" -keyout "$certs/$2.key" -out "$certs/$2.csr" 2>"$certs/$2.err" ||
        fail "no request for $2: $(cat "$certs/$2.err")"
    if [ $# -gt 3 ]; then dates="-startdate $4 -enddate $5"; else dates="-days 30"; fi
    openssl ca -batch -notext -config "$certs/$1/ca.cnf" $dates -in "$certs/$2.csr" -out "$certs/$2.crt" \
        2>"$certs/$2.err" || fail "no certificate for $2: $(cat "$certs/$2.err")"
    chmod 600 "$certs/$2.key"
}
