#pragma once
// Links found in documents: the link record shared by recursion and link
// conversion, extraction from HTML files (tags, style attributes and style
// elements), and the plain URL-list reader for input files.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kivo.h"

struct url;
struct iri;
struct url_merge_base;
struct link_arena;

// How link conversion rewrites a link; set by the download registries.
enum convert_options {
  CONVERT_NONE = 0,        // leave it
  CONVERT_TO_RELATIVE = 1, // point it at local_file, relative to the document
  CONVERT_TO_COMPLETE = 2, // write the complete URL
  CONVERT_CLEAR_BASE = 3   // empty the base element's href
};

// One link of a document; a node of a list kept in ascending position.
struct urlpos {
  struct url *url;  // resolved against the base; owned
  char *local_file; // or null: set by link conversion; owned

  bool ignore_on_download : 1; // kept for conversion, never followed (form action, base)
  bool relative_link : 1;      // no scheme, and not starting with '/'
  bool complete_link : 1;      // starts with a scheme
  bool base_link : 1;          // a base element's href
  bool inline_link : 1;        // needed to display the page
  bool css_link : 1;           // found in CSS: position and length cover the bare URL text
  bool srcset_link : 1;        // one candidate of a srcset list: position and length cover
                               // the bare URL text inside the attribute value
  bool expects_html : 1;
  bool expects_css : 1;
  bool refresh_link : 1; // from a refresh meta element

  int refresh_delay;
  convert_options conversion;

  // Byte offset and length of the link's raw text in the file: an attribute
  // value with its quotes, a refresh element's whole content value, or the
  // bare URL text of a CSS link or srcset candidate.
  int position;
  int length;

  urlpos *next;
};

// State of one document scan, handed to the tag handlers and to the CSS
// link extractor.
struct scan_context {
  const char *document_text;  // positions are offsets from here
  char *base_href = nullptr;  // from the last base element; owned
  const char *document_base;  // the document's URL, else the base setting, or null
  const char *document_name;  // the local file name, for messages
  bool no_follow = false;     // a robots meta element forbids following links
  char *meta_charset = nullptr; // declared by this document's content-type meta element; owned
  std::vector<urlpos *> links; // in the order found
  bool links_out_of_order = false;
  int style_scanned_to = 0; // end of the style element contents read so far

  // The records of this document's links are made together and freed
  // together, when the last of them is given back to free_urlpos.
  link_arena *arena = nullptr;
  url_merge_base *merge_base = nullptr; // the base in use, prepared for merging
  bool merge_base_stale = true;         // the base changed since it was prepared
  std::string merged;                   // the last link's merged text

  scan_context(const char *text, const char *document_url, const char *name);
  scan_context(const scan_context &) = delete;
  scan_context &operator=(const scan_context &) = delete;
  ~scan_context();

  // Hands over the links as a list in position order; the context keeps none.
  urlpos *take_links();
};

// Resolves link_text against the context's base and records it with its
// position and length. Returns the new record, or null when the link cannot
// be resolved or does not parse.
urlpos *append_url(const char *link_text, int position, int length, scan_context *ctx);

// The links of an HTML file, or null when there are none or the file cannot
// be read. url is the document's own URL, or null. *no_follow (when given) is
// set when the page forbids following its links; the iri record (when given)
// gets the charset the page declares.
urlpos *get_urls_html(const char *file, const char *url, bool *no_follow, iri *iri);
// The same over a document already in memory.
urlpos *get_urls_html_text(const char *text, std::size_t size, const char *file, const char *url,
                           bool *no_follow, iri *iri);

// The URLs of a plain list, one per line, in file order.
urlpos *get_urls_file(const char *file);

// The same list read one line at a time, so that a long list costs no memory
// per URL: url_list_open gives null (errno set) when the file ("-" for
// standard input) cannot be opened; url_list_next gives each URL as a new
// record, reporting and skipping the lines that are not URLs, and null at
// the end.
struct url_list_reader;
struct url_list_reader_deleter {
  void operator()(url_list_reader *r) const;
};
using url_list_reader_ptr = std::unique_ptr<url_list_reader, url_list_reader_deleter>;
url_list_reader_ptr url_list_open(const char *file);
url *url_list_next(url_list_reader *r);

// Frees a whole list with its URLs and local file names.
void free_urlpos(urlpos *list);
struct urlpos_deleter {
  void operator()(urlpos *list) const { free_urlpos(list); }
};
using urlpos_ptr = std::unique_ptr<urlpos, urlpos_deleter>;

// Forgets the tag filters built from the follow-tags and ignore-tags settings.
void cleanup_html_url();
