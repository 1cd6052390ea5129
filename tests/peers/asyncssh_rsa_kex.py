# The server's half of the RSA key exchange secret, done by asyncssh:
#   gen BITS KEYFILE               makes a transient key, prints its public blob (hex)
#   decrypt KEYFILE KEX SECRETHEX  decrypts the client's secret, prints K (hex)
import sys
import warnings

warnings.simplefilter("ignore")
import asyncssh  # noqa: E402
from asyncssh.packet import SSHPacket  # noqa: E402

if sys.argv[1] == "gen":
    key = asyncssh.generate_private_key("ssh-rsa", key_size=int(sys.argv[2]))
    with open(sys.argv[3], "wb") as f:
        f.write(key.export_private_key())
    print(key.public_data.hex())
else:
    key = asyncssh.read_private_key(sys.argv[2])
    plain = key.decrypt(bytes.fromhex(sys.argv[4]), sys.argv[3].encode())
    if not plain:
        sys.exit("decryption failed")
    packet = SSHPacket(plain)
    k = packet.get_mpint()
    packet.check_end()
    print(format(k, "x"))
