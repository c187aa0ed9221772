// Placeholder settings module for the project skeleton.
#include "init.h"

#include <cstring>

options opt;

// The program's name as invoked (for message prefixes), argv[0] as given,
// and every argument quoted (for the WARC record of the command line).
const char *exec_name = "kivo";
const char *program_name = "kivo";
const char *program_argstring = "";

void defaults()
{
  std::memset(&opt, 0, sizeof opt);
  opt.verbose = -1;
  opt.tries = 20;
  opt.maxredirect = 20;
  opt.reclevel = 5;
  opt.addhostdir = true;
  opt.readtimeout = 900;
  opt.waitretry = 10;
  opt.dotbytes = 1024;
  opt.dotsinline = 50;
  opt.dotspacing = 10;
  opt.dnscache = opt.warccompression = opt.warcdigests = opt.warckeeplog = true;
  opt.netrc = opt.glob = opt.passiveftp = opt.httpkeepalive = opt.useproxy = opt.cache = true;
  opt.robots = opt.removelisting = opt.htmlify = opt.checkcertificate = opt.cookies = true;
  opt.restrictcontrol = true;
  opt.preferfamily = PREFER_NONE;
  opt.iri = opt.useservertimestamps = true;
}
