// Feeds arbitrary bytes as one request to a document with every kind of
// element. The first byte chooses throw mode and indentation; the rest is
// the request. Every request must return, without a crash or a leak.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "sample_document.h"
#include "xml_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t options = data[0];
    const std::string request(reinterpret_cast<const char*>(data + 1), size - 1);

    sample::Document document;
    document.set_throw_errors(options & 1);
    std::istringstream in(request);
    std::ostringstream reply;
    reply << xml_indent(!(options & 2));
    try {
        document.process_request(in, reply);
    } catch (const Configurable::Error&) {
    } catch (const std::range_error&) {
        // The one leaf that refuses values out of its range throws in any mode.
    }
    document.set_throw_errors(false);

    // Every output form, over whatever the request left in the tree.
    std::ostringstream out;
    out << xml_indent(!(options & 4));
    document.write_changes(out);
    document.write_query(out);
    document.write_doctype(out);
    document.list.write_query_request(out);
    document.history.write_item(out);
    document.set_changed(false);
    document.set_default();
    return 0;
}
