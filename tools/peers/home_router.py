"""A home router in the lab: a node whose WAN side is on the lab's internet
and whose LAN side is a bridge for the nodes behind it, with masquerade
(NAT), a firewall that lets nothing in unasked, and port mapping by
miniupnpd (UPnP IGD, and NAT-PMP with PCP), as users' routers have."""

import json

from .processes import PROGRAMS, SYSTEM_PYTHON, PeerProcess

LAN_BRIDGE = "br-lan"
# Every home router's LAN, as most home routers ship.
LAN_PREFIX = "192.168.1"
LAN_PREFIX_LENGTH = 24
LAN_SUBNET = f"{LAN_PREFIX}.0/{LAN_PREFIX_LENGTH}"
ROUTER_LAN_ADDRESS = f"{LAN_PREFIX}.1"
FIRST_LAN_HOST = 2

STUN_PORT = 3478
UPNP_HTTP_PORT = 5000
NATPMP_PORT = 5351

# The router's own nftables table; miniupnpd adds its rules to the chains
# named in its configuration.
TABLE = "home"
FORWARD_CHAIN = "miniupnpd"
NAT_CHAIN = "prerouting_miniupnpd"
NAT_POSTROUTING_CHAIN = "postrouting_miniupnpd"


IP_PROTOCOLS = {6: "tcp", 17: "udp"}


def lan_address(index):
    return f"{LAN_PREFIX}.{FIRST_LAN_HOST + index}"


class HomeRouter:
    """What a lab's home router offers: UPnP IGD, NAT-PMP (with PCP), both,
    or no port mapping at all."""

    def __init__(self, upnp=True, natpmp=True):
        self.upnp, self.natpmp = upnp, natpmp

    @property
    def maps_ports(self):
        return self.upnp or self.natpmp

    def __repr__(self):
        return f"HomeRouter(upnp={self.upnp}, natpmp={self.natpmp})"


def firewall_rules(wan="eth0"):
    """The router's nftables script: LAN to WAN with masquerade, back only
    what answers it or what a port mapping opened, and nothing addressed to
    the router itself from the WAN side but answers (a dial to a router that
    maps nothing goes unanswered, as on most home routers)."""
    return f"""table inet {TABLE} {{
  chain input {{
    type filter hook input priority 0; policy accept;
    iifname "{wan}" ct state established,related accept
    iifname "{wan}" drop
  }}
  chain forward {{
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "{LAN_BRIDGE}" oifname "{wan}" accept
    jump {FORWARD_CHAIN}
  }}
  chain {FORWARD_CHAIN} {{
  }}
  chain prerouting {{
    type nat hook prerouting priority dstnat; policy accept;
    jump {NAT_CHAIN}
  }}
  chain {NAT_CHAIN} {{
  }}
  chain postrouting {{
    type nat hook postrouting priority srcnat; policy accept;
    jump {NAT_POSTROUTING_CHAIN}
    oifname "{wan}" masquerade
  }}
  chain {NAT_POSTROUTING_CHAIN} {{
  }}
}}
"""


def miniupnpd_config(router, wan_address):
    """miniupnpd's configuration. The lab's addresses lie in a reserved
    range, for which miniupnpd maps nothing unless STUN confirms the
    address: the router's own STUN server does, as one on the internet
    would for a router with a public address."""
    yes = {True: "yes", False: "no"}
    return "\n".join([
        "ext_ifname=eth0",
        f"listening_ip={LAN_BRIDGE}",
        f"http_port={UPNP_HTTP_PORT}",
        f"enable_upnp={yes[router.upnp]}",
        f"enable_natpmp={yes[router.natpmp]}",
        "secure_mode=yes",
        "system_uptime=yes",
        "ext_perform_stun=yes",
        f"ext_stun_host={wan_address}",
        f"ext_stun_port={STUN_PORT}",
        f"upnp_table_name={TABLE}",
        f"upnp_nat_table_name={TABLE}",
        f"upnp_forward_chain={FORWARD_CHAIN}",
        f"upnp_nat_chain={NAT_CHAIN}",
        f"upnp_nat_postrouting_chain={NAT_POSTROUTING_CHAIN}",
        "uuid=00000000-0000-4000-8000-00000000b7f0",
        f"allow 1024-65535 {LAN_SUBNET} 1024-65535",
        "deny 0-65535 0.0.0.0/0 0-65535",
    ]) + "\n"


class StunServer(PeerProcess):
    def __init__(self, node):
        super().__init__([SYSTEM_PYTHON, str(PROGRAMS / "stun_server.py"), node.address,
                          STUN_PORT], node)


class Miniupnpd(PeerProcess):
    """miniupnpd in the router node, in the foreground, its log to log."""

    def __init__(self, node, config_path, pid_path, log):
        self.log = log
        super().__init__(["/usr/sbin/miniupnpd", "-f", config_path, "-P", pid_path, "-d", "-4"],
                         node)

    def start(self, timeout=30):
        # It answers only once STUN has confirmed its address, which takes
        # it a few seconds.
        with open(self.log, "w") as log:
            return self.start_and_wait(
                lambda: (self.node.listens_on(NATPMP_PORT, udp=True)
                         or self.node.listens_on(UPNP_HTTP_PORT)),
                timeout, f"miniupnpd (log: {self.log})", output=log)


def port_mappings(router_node):
    """The ports that the router forwards now, as a set of (protocol,
    external port, LAN address, LAN port), from the rules that port mapping
    put into its NAT chain."""
    out = router_node.output(["nft", "-j", "list", "chain", "inet", TABLE, NAT_CHAIN])
    mappings = set()
    for item in json.loads(out)["nftables"]:
        rule = item.get("rule")
        if not rule:
            continue
        protocol = port = target = None
        for expression in rule["expr"]:
            match = expression.get("match", {})
            left = match.get("left")
            payload = left.get("payload", {}) if isinstance(left, dict) else {}
            # miniupnpd matches the protocol as the IP header's byte 9.
            if payload.get("base") == "nh" and payload.get("offset") == 72:
                protocol = IP_PROTOCOLS.get(match["right"])
            elif payload.get("field") == "dport":
                port = match["right"]
            if "dnat" in expression:
                target = (expression["dnat"]["addr"], expression["dnat"]["port"])
        if protocol and port and target:
            mappings.add((protocol, port, *target))
    return mappings
