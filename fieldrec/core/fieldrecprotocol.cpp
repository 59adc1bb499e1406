#include "fieldrecprotocol.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include "boundedreply.h"
#include "datalines.h"
#include "docsnapshot.h"
#include "networkinterface.h"
#include "xml_writer.h"

const char* const FieldRecProtocol::kVersion = "1.0.0";

namespace {

const std::string kReplyTooLong =
    "Reply too long: at most " + std::to_string(FieldRecProtocol::kMaxReplyBytes) + " bytes";
const std::string kSubscriptionTooLong = "Subscription reply too long: at most " +
                                         std::to_string(FieldRecProtocol::kMaxReplyBytes) +
                                         " bytes; the subscription is dropped";

std::string WithoutLineEnd(const std::string& text)
{
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r'))
        --end;
    return text.substr(0, end);
}

}  // namespace

FieldRecProtocol::FieldRecProtocol(DocFieldRec& doc, SocketServer& server, bool debug,
                                   const std::string& interface)
    : doc_(doc), server_(server), debug_(debug), interface_(interface), address_refreshed_(0),
      closing_(std::cout), dropping_(std::cout)
{
    // A connection or a line the server refuses is told why as any refusal.
    server_.SetRefusalFormat([this](const std::string& why) { return ErrorLine(why); });
}

FieldRecProtocol::~FieldRecProtocol()
{
    server_.SetRefusalFormat(nullptr);
    server_.RemoveListener(this);
}

SocketServer::ClientBounds FieldRecProtocol::ClientBoundsFor(size_t descriptor_limit)
{
    const size_t reserved =
        std::max(std::min(kReservedDescriptors, descriptor_limit / 2), descriptor_limit / 4);
    SocketServer::ClientBounds bounds;
    bounds.connections = std::max<size_t>(1, std::min(kMaxConnections, descriptor_limit - reserved));
    bounds.connections_per_address = std::max<size_t>(1, bounds.connections / 16);
    bounds.input = kMaxInput;
    bounds.input_per_address = kMaxInputPerAddress;
    return bounds;
}

FieldRecSocketContext* FieldRecProtocol::ContextOf(SocketClient* client)
{
    return dynamic_cast<FieldRecSocketContext*>(client->GetContext().get());
}

void FieldRecProtocol::Print(const char* what, const std::string& text)
{
    if (debug_)
        std::cout << what << WithoutLineEnd(text) << std::endl;
}

std::string FieldRecProtocol::Greeting()
{
    std::string text = "DATAEVENT\tMODEL\tFieldRec\n";
    text += std::string("DATAEVENT\tVERSION\t") + kVersion + "\n";
    text += "DATAEVENT\tNAME\t" + GetHostName() + "\n";
    text += "DATAEVENT\tSN\t" + doc_.fieldrec.factory.serialnumber.value() + "\n";
    text += datalines::kDataHeader;
    text += datalines::kDiagHeader;
    text += datalines::kGPSHeader;
    text += datalines::kSonicHeader;
    text += datalines::kCH4Header;
    return text;
}

void FieldRecProtocol::NewClient(SocketClient* client)
{
    client->SetContext(std::make_shared<FieldRecSocketContext>());
    SendIfBelowLimit(client, Greeting(), kReplyLimit);
}

void FieldRecProtocol::GotRequest(SocketClient* client, const std::string& message)
{
    FieldRecSocketContext* context = ContextOf(client);
    if (context && context->quit)
        return;
    try {
        if (!message.empty()) {
            if (message[0] != '<' && message[0] != '&')
                HandleTextCommand(client, message);
            else if (message.find("&query_changes") != std::string::npos)
                StoreSubscription(client, message);
            else
                HandleXMLRequest(client, message);
        }
        NotifyChanges();
    } catch (const std::exception&) {
        std::cout << "GotRequest: Error with request: " << WithoutLineEnd(message) << std::endl;
    } catch (...) {
        std::cout << "GotRequest: Error with request" << std::endl;
    }
}

void FieldRecProtocol::ClientClosed(SocketClient* client)
{
    DropSubscriptions(client);
}

void FieldRecProtocol::DropSubscriptions(SocketClient* client)
{
    for (auto s = subscriptions_.begin(); s != subscriptions_.end();)
        s = s->client == client ? Drop(s) : std::next(s);
}

std::list<FieldRecProtocol::Subscription>::iterator FieldRecProtocol::Drop(std::list<Subscription>::iterator s)
{
    subscription_bytes_ -= s->request.size();
    // One dropped while the subscriptions are walked (its client closed by
    // a send, or its answer too long) stays in place until the walk is over.
    if (!walking_subscriptions_)
        return subscriptions_.erase(s);
    s->client = nullptr;
    s->request.clear();
    return std::next(s);
}

void FieldRecProtocol::StoreSubscription(SocketClient* client, const std::string& message)
{
    const size_t length = WithoutLineEnd(message).size();
    if (length > kMaxSubscriptionLength) {
        RefuseSubscription(client, "Subscription too long: at most " + std::to_string(kMaxSubscriptionLength) +
                                       " bytes");
        return;
    }
    const bool per_address = server_.CountsPerAddress(client->GetPeer());
    const std::string& address = client->GetHost();
    size_t count = 0;
    size_t bytes = 0;
    size_t from_address = 0;
    size_t address_bytes = 0;
    for (const Subscription& s : subscriptions_) {
        if (!s.client)
            continue;
        if (s.client == client) {
            ++count;
            bytes += s.request.size();
        }
        if (s.client->GetHost() == address) {
            ++from_address;
            address_bytes += s.request.size();
        }
    }
    // The first bound passed is told, the narrowest first.
    const struct {
        bool passed;
        size_t at_most;
        const char* bound;
    } bounds[] = {
        {count >= kMaxSubscriptions, kMaxSubscriptions, " for one connection"},
        {bytes + length > kMaxSubscriptionBytes, kMaxSubscriptionBytes, " bytes for one connection"},
        {per_address && from_address >= kMaxSubscriptionsPerAddress, kMaxSubscriptionsPerAddress,
         " from one address"},
        {per_address && address_bytes + length > kMaxSubscriptionBytesPerAddress, kMaxSubscriptionBytesPerAddress,
         " bytes from one address"},
    };
    for (const auto& b : bounds) {
        if (b.passed) {
            RefuseSubscription(client,
                               "Too many stored subscriptions: at most " + std::to_string(b.at_most) + b.bound);
            return;
        }
    }
    // The totals make room at the expense of a host holding the most, when
    // it holds more than this one would with the new subscription.
    const std::string in_all = "Too many stored subscriptions: at most " + std::to_string(kMaxSubscriptionsInAll) +
                               " for all connections";
    const std::string bytes_in_all = "Too many stored subscriptions: at most " +
                                     std::to_string(kMaxSubscriptionBytesInAll) + " bytes for all connections";
    const auto stored = [this] {
        return std::count_if(subscriptions_.begin(), subscriptions_.end(),
                             [](const Subscription& s) { return s.client != nullptr; });
    };
    while (static_cast<size_t>(stored()) >= kMaxSubscriptionsInAll) {
        if (!DropForNewcomer(client, 1, false, in_all)) {
            RefuseSubscription(client, in_all);
            return;
        }
    }
    while (subscription_bytes_ + length > kMaxSubscriptionBytesInAll) {
        if (!DropForNewcomer(client, length, true, bytes_in_all)) {
            RefuseSubscription(client, bytes_in_all);
            return;
        }
    }
    // Telling the others may have closed clients to bound all output, this
    // one too: a closed client's subscriptions are gone for good.
    if (!client->IsOpen())
        return;
    subscriptions_.push_back({client, WithoutLineEnd(message)});
    subscription_bytes_ += subscriptions_.back().request.size();
}

bool FieldRecProtocol::DropForNewcomer(SocketClient* client, size_t asked, bool by_bytes, const std::string& bound)
{
    std::map<std::string, size_t> held;
    for (const Subscription& s : subscriptions_) {
        if (s.client)
            held[s.client->GetHost()] += by_bytes ? s.request.size() : 1;
    }
    const GivingWay way = HostToGiveWay(held, client->GetHost(), asked, [](size_t holds) { return holds; });
    if (!way.host)
        return false;
    const std::string why = way.Why(bound, "its oldest subscription is dropped");
    for (auto s = subscriptions_.begin(); s != subscriptions_.end(); ++s) {
        if (s->client && s->client->GetHost() == *way.host) {
            SocketClient* loser = s->client;
            dropping_.Report("Dropped a subscription of " + loser->GetPeer().ToString() + ": " + why);
            Drop(s);
            RefuseSubscription(loser, why);
            return true;
        }
    }
    return false;
}

void FieldRecProtocol::RefuseSubscription(SocketClient* client, const std::string& why)
{
    SendIfBelowLimit(client, ErrorLine(why), kReplyLimit);
}

std::string FieldRecProtocol::ErrorLine(const std::string& why)
{
    std::ostringstream reply;
    reply << xml_indent(false);
    doc_.WriteError(reply, why, kMaxReplyBytes - 1);
    reply << "\n";
    return reply.str();
}

void FieldRecProtocol::HandleTextCommand(SocketClient* client, const std::string& message)
{
    std::istringstream words(message);
    std::string word;
    words >> word;
    std::string reply;
    FieldRecSocketContext* context = ContextOf(client);
    if (word == "Q" || word == "q") {
        // Replies to the requests before it still go out; then the connection ends.
        if (context)
            context->quit = true;
        client->CloseWhenDone();
        return;
    }
    if (!word.empty() && word[0] == 'T' && context) {
        if (word.find("TurnDataClockOn") != std::string::npos) {
            context->flags |= FieldRecSocketContext::kDataClock;
            reply = datalines::kDataClockHeader;
        } else if (word.find("TurnDataClockOff") != std::string::npos) {
            context->flags &= ~FieldRecSocketContext::kDataClock;
        }
    }
    if (!reply.empty())
        SendIfBelowLimit(client, reply, kReplyLimit);
}

size_t FieldRecProtocol::ReplyRoom(const SocketClient* client)
{
    return client->GetPendingOutput() < kReplyLimit ? kMaxReplyBytes : 0;
}

void FieldRecProtocol::HandleXMLRequest(SocketClient* client, const std::string& message)
{
    Print("XML Request: ", message);
    FieldRecSocketContext* context = ContextOf(client);
    RequestStreams::Use streams(streams_, message, ReplyRoom(client));
    BoundedReply& reply = streams.reply();
    reply << xml_indent(false);
    std::string error_text;
    const std::string* text = &error_text;
    try {
        RefreshStatus();
        if (context)
            CopyClientFlags(*context);
        // A request that fails part-way changes nothing: the document and
        // the station go back to their state after the refresh. One whose
        // reply runs past its bound is done all the same; only its text is
        // replaced by the error.
        doc_.ApplyRequest(streams.in(), reply);
        if (reply.overflowed()) {
            // It cost a whole reply's building, though only the error goes
            // out: that counts against the loop's turn all the same.
            server_.CountBuilt(reply.str().size());
            error_text = ErrorReply(reply, kReplyTooLong);
            if (context) {
                std::ostringstream headers;
                UpdateSubscriptions(*context, headers);
                error_text += headers.str();
            }
        } else {
            // The ack and the header lines are not the request's own output.
            reply.Unbound();
            reply << "\n";
            doc_.WriteDocument(reply);
            reply << "\n";
            if (context)
                UpdateSubscriptions(*context, reply);
            text = &reply.str();   // sent from the kept stream, without a copy
        }
    } catch (const std::exception& e) {
        error_text = ErrorReply(reply, e.what());
    }
    Print("XML Response: ", *text);
    // A reply lost for the client's own unsent output: its next request
    // waits until that has gone out, rather than have another reply built.
    if (client->IsOpen() && client->GetPendingOutput() >= kReplyLimit) {
        server_.CountBuilt(text->size());
        client->HoldInput();
    } else if (!text->empty()) {
        SendIfBelowLimit(client, *text, kReplyLimit);
    }
}

std::string FieldRecProtocol::ErrorReply(BoundedReply& written, const std::string& error)
{
    // The whole reply stays within the reply bound: an echoed value is cut
    // to fit behind what the request wrote, which is left out when too
    // little room would be left for the error.
    size_t room = kMaxReplyBytes - 1;   // the line end
    const bool keep = !written.overflowed() && written.str().size() + kMinErrorRoom <= room;
    if (!keep)
        return ErrorLine(error);
    room -= written.str().size();
    std::ostringstream reply;
    reply << xml_indent(false);
    reply << written.str();
    doc_.WriteError(reply, error, room);
    reply << "\n";
    return reply.str();
}

void FieldRecProtocol::RefreshStatus()
{
    ConfigFieldRec& fieldrec = doc_.fieldrec;
    bool cfg_marked = fieldrec.cfg.has_changed();
    bool doc_marked = doc_.has_changed();

    fieldrec.cmd.set_default();
    ClearMarks(fieldrec.cmd);
    fieldrec.cfg.clock.set_time(time(nullptr));
    // The clock's own ticking is no change worth telling clients about.
    if (cfg_marked)
        ClearMarks(fieldrec.cfg.clock);
    else if (doc_marked)
        ClearMarks(fieldrec.cfg);
    else
        ClearMarks(doc_);

    time_t now = time(nullptr);
    if (std::llabs(static_cast<long long>(now) - static_cast<long long>(address_refreshed_)) > 14) {
        NetworkInterface bridge(interface_);
        fieldrec.ipaddress.set_value(bridge.address.ToString());
        address_refreshed_ = now;
    }
}

void FieldRecProtocol::CopyClientFlags(FieldRecSocketContext& context)
{
    // Showing this client's own subscriptions is no change of the
    // configuration: the marks it makes are taken back, so that clients that
    // ask in turn neither hear of a change nor re-run every subscription.
    ConfigOutputFieldRec& output = doc_.fieldrec.output;
    MarkedPath status(output.status);
    MarkedPath dataclock(output.dataclock);
    output.status.set_value((context.flags & FieldRecSocketContext::kStatus) != 0);
    output.dataclock.set_value((context.flags & FieldRecSocketContext::kDataClock) != 0);
    status.TakeBack();
    dataclock.TakeBack();
}

void FieldRecProtocol::UpdateSubscriptions(FieldRecSocketContext& context, std::ostream& reply)
{
    if (!doc_.fieldrec.output.status.value()) {
        context.flags &= ~FieldRecSocketContext::kStatus;
    } else if (!(context.flags & FieldRecSocketContext::kStatus)) {
        context.flags |= FieldRecSocketContext::kStatus;
        reply << datalines::kStatusHeader;
    }
    if (!doc_.fieldrec.output.dataclock.value()) {
        context.flags &= ~FieldRecSocketContext::kDataClock;
    } else if (!(context.flags & FieldRecSocketContext::kDataClock)) {
        context.flags |= FieldRecSocketContext::kDataClock;
        reply << datalines::kDataClockHeader;
    }
}

void FieldRecProtocol::NotifyChanges()
{
    if (!doc_.has_changed())
        return;
    if (doc_.fieldrec.HasConfigChanged())
        SendToAll("DATAEVENT\tCONFIGCHANGED\n", kReplyLimit);
    {
        // A send may close a client, which drops its subscriptions; they
        // leave the list only after the walk.
        walking_subscriptions_ = true;
        struct EndWalk {
            FieldRecProtocol& p;
            ~EndWalk()
            {
                p.walking_subscriptions_ = false;
                p.subscriptions_.remove_if([](const Subscription& s) { return !s.client; });
            }
        } end_walk{*this};
        for (auto s = subscriptions_.begin(); s != subscriptions_.end(); ++s) {
            if (!s->client || !s->client->IsOpen())
                continue;
            // A subscription answers; it never changes the document, which
            // would then no longer agree with the running station.
            RequestUndo undo(doc_);
            const bool keep = RunListenerQuery(s->client, s->request);
            undo.Rollback();
            if (!keep)
                Drop(s);
        }
    }
    doc_.set_changed(false);
}

bool FieldRecProtocol::RunListenerQuery(SocketClient* client, const std::string& request)
{
    // A client without room would drop the answer: it is not even built.
    const size_t room = ReplyRoom(client);
    if (room == 0)
        return true;
    Print("XML Listener Request: ", request);
    doc_.fieldrec.output.status.set_changed(false);
    doc_.fieldrec.output.dataclock.set_changed(false);

    RequestStreams::Use streams(streams_, request, room);
    BoundedReply& reply = streams.reply();
    reply << xml_indent(false);
    std::string error_text;
    const std::string* text = &error_text;
    try {
        doc_.process_request(streams.in(), reply);
        if (reply.overflowed()) {
            server_.CountBuilt(reply.str().size());
            error_text = ErrorReply(reply, kSubscriptionTooLong);
        } else if (!reply.str().empty()) {
            reply.Unbound();
            reply << "\n";
            text = &reply.str();   // sent from the kept stream, without a copy
        }
    } catch (const std::exception& e) {
        error_text = ErrorReply(reply, e.what());
    }
    if (!text->empty()) {
        Print("XML Listener Response: ", *text);
        SendIfBelowLimit(client, *text, kReplyLimit);
    }
    return !reply.overflowed();
}

void FieldRecProtocol::SendIfBelowLimit(SocketClient* client, const std::string& text, size_t limit)
{
    if (!client->IsOpen() || client->GetPendingOutput() >= limit)
        return;
    client->Send(text);
    output_estimate_ += text.size();
    if (output_estimate_ > kTotalOutputLimit)
        BoundTotalOutput();
}

namespace {
constexpr size_t kRescanAfter = 65536;
}

void FieldRecProtocol::BoundTotalOutput()
{
    for (;;) {
        size_t total = 0;
        size_t most = 0;
        SocketClient* largest = nullptr;
        for (SocketClient* client : server_.GetClients()) {
            if (!client->IsOpen())
                continue;
            const size_t pending = client->GetPendingOutput() + client->GetKernelOutput();
            total += pending;
            if (pending > most) {
                most = pending;
                largest = client;
            }
        }
        // Looked at again only once a further 64 KiB went out: held close
        // under the bound, a look at every line would cost a system call per
        // client for each line.
        output_estimate_ = std::min(total, kTotalOutputLimit - kRescanAfter);
        if (total <= kTotalOutputLimit || !largest)
            return;
        closing_.Report("Closing a client with " + std::to_string(most) +
                        " bytes of unsent output: all clients hold more than " + std::to_string(kTotalOutputLimit));
        // It does not read: what the kernel holds for it goes too.
        largest->Abort();
    }
}

void FieldRecProtocol::SendToAll(const std::string& text, size_t limit)
{
    for (SocketClient* client : server_.GetClients())
        SendIfBelowLimit(client, text, limit);
}

void FieldRecProtocol::SendToStatusClients(const std::string& text)
{
    for (SocketClient* client : server_.GetClients()) {
        FieldRecSocketContext* context = ContextOf(client);
        if (context && (context->flags & FieldRecSocketContext::kStatus))
            SendIfBelowLimit(client, text, kStatusLimit);
    }
}

bool FieldRecProtocol::SendToDataClockClients(const std::string& text)
{
    bool any = false;
    for (SocketClient* client : server_.GetClients()) {
        FieldRecSocketContext* context = ContextOf(client);
        if (context && (context->flags & FieldRecSocketContext::kDataClock)) {
            any = true;
            SendIfBelowLimit(client, text, kDataClockLimit);
        }
    }
    return any;
}
