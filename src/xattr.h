#pragma once
// The origin of a saved file, recorded in its extended attributes the way
// file managers and browsers write them (freedesktop user.xdg.* names).

struct url;

// With --save-origin: user.xdg.origin.url of the file becomes the URL it came
// from, and user.xdg.referrer.url the referring page when there was one (both
// without credentials). A file system without extended attributes gets one
// warning per run; nothing here fails a retrieval.
void record_file_origin(const char *file, const url *origin, const char *referrer);
