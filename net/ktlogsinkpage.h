// ktlogsinkpage: the "Logging" page of the diagnostics site (class KTLogSink): shows and changes
//   the log level, console output, file logging and rotation flags, switches the allocation
//   tracking, and hands out the log file and the memory ring.
// Threads: renders on the pool thread of its request; the sink's settings are read and changed
//   under the sink lock (at most 250 ms; without it the page still answers).
// Ownership: KTLogSink__register makes the page, registers it with the site (which holds it)
//   and drops its own reference.
// Errors: register answers the site's result (-9 (ZR_EBUSY) a "Logging" page exists). The page
//   answers its statuses itself: 302 after a change, 405 for a change asked by GET, 403 from a
//   foreign origin.
// Why changes take POST: the pages are behind a shared credential that browsers send by
//   themselves; a link or an image on another page must not be able to switch logging off.
#pragma once

int KTLogSink__register();
