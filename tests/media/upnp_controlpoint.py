# An independent UPnP control point for the media server tests. Reads one line from stdin:
#   "discover"            find the MediaServer on loopback by SSDP with GUPnP and browse through
#                         GUPnP's service proxy (the namespace test: multicast on "lo");
#   "location <url>"      fetch that description and browse with plain SOAP over urllib.
# Either way it walks Root > "Local Drives" > the first drive > "Music" > its first item,
# parses every Browse Result with GUPnP-AV's DIDL-Lite parser (strict: a malformed document
# raises) and with ElementTree, downloads the item's resource and prints:
#   location=, friendlyName=, path=, sha1=, results=, parsed=, then END.
import hashlib
import sys
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ET

CDS = "urn:schemas-upnp-org:service:ContentDirectory:1"
DIDL = "{urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/}"
DC = "{http://purl.org/dc/elements/1.1/}"

try:
    import gi
    gi.require_version("GUPnP", "1.6")
    gi.require_version("GUPnPAV", "1.0")
    from gi.repository import GLib, GObject, GUPnP, GUPnPAV
except (ImportError, ValueError) as e:  # the namespace test needs it; location mode does not
    GUPnP = GUPnPAV = None
    print("note=no GUPnP: %s" % e)

counts = {"results": 0, "parsed": 0}


def strict_objects(didl):
    """The (is_container, id, title, first res URL) of each object, read by two parsers."""
    counts["results"] += 1
    root = ET.fromstring(didl.encode("utf-8"))
    assert root.tag == DIDL + "DIDL-Lite", root.tag
    mine = []
    for o in root:
        res = o.find(DIDL + "res")
        mine.append((o.tag == DIDL + "container", o.get("id"), o.find(DC + "title").text,
                     res.text if res is not None else None))
    if GUPnPAV is not None:
        theirs = []
        parser = GUPnPAV.DIDLLiteParser.new()
        parser.connect("object-available", lambda p, o: theirs.append(
            (isinstance(o, GUPnPAV.DIDLLiteContainer), o.get_id(), o.get_title(),
             o.get_resources()[0].get_uri() if o.get_resources() else None)))
        parser.parse_didl(didl)
        assert theirs == mine, (theirs, mine)
    counts["parsed"] += 1
    return mine


def soap_browser(control_url):
    def browse(object_id):
        body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/'
                'envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                '<u:Browse xmlns:u="%s"><ObjectID>%s</ObjectID><BrowseFlag>BrowseDirectChildren'
                '</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>0'
                '</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>'
                % (CDS, object_id))
        rq = urllib.request.Request(control_url, data=body.encode(), method="POST", headers={
            "Content-Type": 'text/xml; charset="utf-8"', "SOAPACTION": '"%s#Browse"' % CDS})
        answer = ET.fromstring(urllib.request.urlopen(rq, timeout=30).read())
        return next(e.text for e in answer.iter() if e.tag.split("}")[-1] == "Result")
    return browse


def by_location(location):
    ns = "{urn:schemas-upnp-org:device-1-0}"
    root = ET.fromstring(urllib.request.urlopen(location, timeout=30).read())
    device = root.find(ns + "device")
    control = next(s.find(ns + "controlURL").text for s in device.iter(ns + "service")
                   if s.find(ns + "serviceType").text == CDS)
    return (device.find(ns + "friendlyName").text,
            soap_browser(urllib.parse.urljoin(location, control)))


def by_discovery():
    context = GUPnP.Context.new("lo", 0)
    point = GUPnP.ControlPoint.new(context, "urn:schemas-upnp-org:device:MediaServer:1")
    loop = GLib.MainLoop()
    found = []

    def available(cp, proxy):
        found.append(proxy)
        loop.quit()
    point.connect("device-proxy-available", available)
    point.set_active(True)
    GLib.timeout_add_seconds(60, loop.quit)
    loop.run()
    proxy = found[0]
    print("location=" + proxy.get_location())
    service = proxy.get_service(CDS)

    def browse(object_id):
        names = ["ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount",
                 "SortCriteria"]
        values = [object_id, "BrowseDirectChildren", "*", "0", "0", ""]
        gvalues = []
        for v in values:
            g = GObject.Value(GObject.TYPE_STRING)
            g.set_string(v)
            gvalues.append(g)
        action = GUPnP.ServiceProxyAction.new_from_list("Browse", names, gvalues)
        service.call_action(action, None)
        ok, out = action.get_result_list(["Result"], [GObject.TYPE_STRING])
        assert ok
        return out[0]
    return proxy.get_friendly_name(), browse


def main():
    words = sys.stdin.readline().split()
    name, browse = by_discovery() if words[0] == "discover" else by_location(words[1])
    print("friendlyName=" + name)
    path, object_id = [], "0"
    for want in ("Local Drives", None, "Music", None):
        objects = strict_objects(browse(object_id))
        pick = next(o for o in objects if want is None or o[2] == want)
        path.append(pick[2])
        object_id = pick[1]
    url = pick[3]
    data = urllib.request.urlopen(url, timeout=30).read()
    print("path=" + "/".join(path))
    print("sha1=" + hashlib.sha1(data).hexdigest())
    print("results=%d" % counts["results"])
    print("parsed=%d" % counts["parsed"])
    print("END")


main()
