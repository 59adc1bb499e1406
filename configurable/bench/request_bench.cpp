// Requests per second of the configuration framework on a document of about
// 200 elements, with pugixml parsing and writing the same reply as a
// reference. Usage: configurable_bench [SECONDS per figure, default 1].
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include <pugixml.hpp>

#include "sample_document.h"
#include "xml_string.h"
#include "xml_writer.h"

namespace {

// Counts each node a visitor walk reaches: one for each leaf visit and one for each composite on
// entry, none on leaving. This lets main print the document's size from the walks of both accept
// and accept_attributes.
struct ElementCounter : ConfigurableVisitor {
    int count = 0;
    void visit(Configurable&) override { ++count; }
    void enter_composite(ConfigurableComposite&) override { ++count; }
    void visit(ConfigurableMultipleChoice&) override { ++count; }
    void visit(ConfigurableFloat&) override { ++count; }
    void visit(ConfigurableDouble&) override { ++count; }
    void visit(ConfigurableInteger&) override { ++count; }
    void visit(ConfigurableBool&) override { ++count; }
    void visit(ConfigurableString&) override { ++count; }
    void visit(ConfigurableTimestamp&) override { ++count; }
    void visit(ConfigurableTime&) override { ++count; }
    void visit(ConfigurableTime_HourMinutes&) override { ++count; }
    void visit(ConfigurableDate&) override { ++count; }
    void visit(ConfigurableDate_YearMonth&) override { ++count; }
};

// Runs one request (or other operation) until the time is up.
template <class Operation>
void Measure(const char* what, double seconds, Operation operation)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    long runs = 0;
    double elapsed = 0;
    do {
        // Sixteen runs per clock read keep the clock's own cost small. The do-while always runs
        // one batch, so a SECONDS of zero or less still prints a figure.
        for (int i = 0; i < 16; ++i) operation();
        runs += 16;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    // Example: 48000 runs in 1.2 seconds prints 40000; the cast drops any fraction of a run.
    std::cout << what << ": " << static_cast<long>(runs / elapsed) << " per second\n";
}

// A one-line reply, as the daemon answers its clients.
std::string Reply(Configurable& document, const std::string& request)
{
    std::istringstream in(request);
    std::ostringstream reply;
    // The manipulator goes on the reply stream before process_request writes to it, so the whole
    // reply comes out in one-line form.
    reply << xml_indent(false);
    document.process_request(in, reply);
    return reply.str();
}

// Alternates two sets of ten values by the round's parity, so each request differs from the last
// and changes every value. Round 1 sends gain 2.5, baud 29600, enabled true and mode fast; round 2
// sends gain 1.5, baud 19600, false and slow.
std::string TenValues(int round)
{
    const std::string v = std::to_string(round % 2 + 1);
    return "<station><values><gain>" + v + ".5</gain><scale>" + v + "e3</scale><baud>" + v +
           "9600</baud><count>" + v + "</count><enabled>" + (round % 2 ? "true" : "false") +
           "</enabled><name>unit " + v + "</name><mode>" + (round % 2 ? "fast" : "slow") +
           "</mode><on>0" + v + ":30</on></values><ch3><offset>" + v + "</offset></ch3><ch9><label>L" + v +
           "</label></ch9></station>";
}

}  // namespace

int main(int argc, char** argv)
{
    // std::atof gives 0 for text that is not a number.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    sample::Document document(15);
    ElementCounter counter;
    document.accept(counter);
    document.accept_attributes(counter);

    // Taken once before any timing: their sizes go into the header line, and the query reply is
    // the input of the pugixml figure.
    const std::string query = Reply(document, "&query;");
    const std::string doctype = Reply(document, "&query_doctype;");
    std::cout << "document: " << counter.count << " elements; &query; reply " << query.size()
              << " bytes, &query_doctype; reply " << doctype.size() << " bytes\n";

    // The value requests must be answered with nothing: every value is taken.
    const std::string set_reply = Reply(document, TenValues(1)) + Reply(document, TenValues(0));
    if (!set_reply.empty()) {
        std::cerr << "unexpected reply to a set of values: " << set_reply << '\n';
        return 1;
    }

    Measure("&query; (whole document)", seconds, [&] { Reply(document, "&query;"); });
    int round = 0;
    Measure("set of ten values", seconds, [&] {
        Reply(document, TenValues(round++));
        // Clears the document's changed flag, which the leaves raise on each real change, so every
        // round starts from the same state.
        document.set_changed(false);
    });
    Measure("&query_doctype;", seconds, [&] { Reply(document, "&query_doctype;"); });
    // Escaping must stay linear in the text's length, whatever it holds.
    for (size_t length : {20000, 200000}) {
        // The text is made only of characters that need escaping. If the cost grows linearly, the
        // 200000 figure comes to about a tenth of the 20000 one.
        const XMLString ampersands(std::string(length, '&'));
        const std::string label = "escaping " + std::to_string(length) + " '&'";
        Measure(label.c_str(), seconds, [&] {
            // A fresh stream for each run, so the output never piles up across runs.
            std::ostringstream out;
            ampersands.Write(out);
        });
    }
    Measure("pugixml parse and write of the &query; reply", seconds, [&] {
        pugi::xml_document parsed;
        parsed.load_buffer(query.data(), query.size());
        std::ostringstream out;
        // The raw format writes no indentation, matching the one-line reply it is compared with.
        parsed.save(out, "", pugi::format_raw);
    });
    return 0;
}
