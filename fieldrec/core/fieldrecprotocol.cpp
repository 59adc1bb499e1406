#include "fieldrecprotocol.h"

#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>

#include "boundedreply.h"
#include "datalines.h"
#include "docsnapshot.h"
#include "networkinterface.h"
#include "xml_writer.h"

const char* const FieldRecProtocol::kVersion = "1.0.0";

namespace {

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
    : doc_(doc), server_(server), debug_(debug), interface_(interface), address_refreshed_(0)
{
}

FieldRecProtocol::~FieldRecProtocol()
{
    server_.RemoveListener(this);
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
    subscriptions_.remove_if([client](const Subscription& s) { return s.client == client; });
}

void FieldRecProtocol::StoreSubscription(SocketClient* client, const std::string& message)
{
    size_t count = 0;
    for (const Subscription& s : subscriptions_)
        count += s.client == client;
    if (count < kMaxSubscriptions) {
        subscriptions_.push_back({client, message});
        return;
    }
    BoundedReply reply(kReplyLimit);
    reply << xml_indent(false);
    doc_.WriteError(reply, "Too many stored subscriptions: at most " +
                               std::to_string(kMaxSubscriptions) + " for one connection");
    reply << "\n";
    SendIfBelowLimit(client, reply.str(), kReplyLimit);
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

void FieldRecProtocol::HandleXMLRequest(SocketClient* client, const std::string& message)
{
    Print("XML Request: ", message);
    FieldRecSocketContext* context = ContextOf(client);
    BoundedReply reply(kReplyLimit - kReplyReserve);
    reply << xml_indent(false);

    // A request that fails part-way changes nothing: the document goes back to
    // its state after the refresh (the station itself is put back by the
    // listener that failed). A failed refresh is answered like any error.
    std::optional<DocumentSnapshot> before;
    try {
        RefreshStatus();
        if (context)
            CopyClientFlags(*context);
        before.emplace(doc_);
        std::istringstream in(message);
        doc_.ApplyRequest(in, reply);
        reply << "\n";
        doc_.WriteDocument(reply);
        reply << "\n";
        if (context)
            UpdateSubscriptions(*context, reply);
    } catch (const std::exception& e) {
        WriteErrorReply(reply, e);
        if (before)
            before->Restore();
    }
    Print("XML Response: ", reply.str());
    SendIfBelowLimit(client, reply.str(), kReplyLimit);
}

void FieldRecProtocol::WriteErrorReply(BoundedReply& reply, const std::exception& error)
{
    // What the request wrote stays in front of the error, unless the reply
    // is what failed or the error no longer fits behind it.
    if (dynamic_cast<const ReplyTooLong*>(&error))
        reply.Reset();
    reply.clear();
    const std::string text = error.what();
    try {
        doc_.WriteError(reply, text);
        reply << "\n";
    } catch (const ReplyTooLong&) {
        reply.Reset();
        doc_.WriteError(reply, text);
        reply << "\n";
    }
}

void FieldRecProtocol::RefreshStatus()
{
    ConfigFieldRec& fieldrec = doc_.fieldrec;
    bool cfg_marked = fieldrec.cfg.has_changed();
    bool doc_marked = doc_.has_changed();

    fieldrec.cmd.set_default();
    fieldrec.cmd.set_changed(false);
    fieldrec.cfg.clock.set_time(time(nullptr));
    // The clock's own ticking is no change worth telling clients about.
    if (cfg_marked)
        fieldrec.cfg.clock.set_changed(false);
    else if (doc_marked)
        fieldrec.cfg.set_changed(false);
    else
        doc_.set_changed(false);

    time_t now = time(nullptr);
    if (std::llabs(static_cast<long long>(now) - static_cast<long long>(address_refreshed_)) > 14) {
        NetworkInterface bridge(interface_);
        fieldrec.ipaddress.set_value(bridge.address.ToString());
        address_refreshed_ = now;
    }
}

void FieldRecProtocol::CopyClientFlags(FieldRecSocketContext& context)
{
    doc_.fieldrec.output.status.set_value((context.flags & FieldRecSocketContext::kStatus) != 0);
    doc_.fieldrec.output.dataclock.set_value((context.flags & FieldRecSocketContext::kDataClock) != 0);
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
    // A subscription answers; it never changes the document, which would then
    // no longer agree with the running station.
    DocumentSnapshot before(doc_);
    // Sending only queues output, so no client closes during this walk; a
    // closed client stays a valid object until the server's next accept.
    for (const Subscription& s : subscriptions_) {
        if (!s.client->IsOpen())
            continue;
        RunListenerQuery(s.client, s.request);
        before.Restore();
    }
    doc_.set_changed(false);
}

void FieldRecProtocol::RunListenerQuery(SocketClient* client, const std::string& request)
{
    Print("XML Listener Request: ", request);
    doc_.fieldrec.output.status.set_changed(false);
    doc_.fieldrec.output.dataclock.set_changed(false);

    BoundedReply reply(kReplyLimit - kReplyReserve);
    reply << xml_indent(false);
    try {
        std::istringstream in(request);
        doc_.process_request(in, reply);
        if (!reply.str().empty())
            reply << "\n";
    } catch (const std::exception& e) {
        WriteErrorReply(reply, e);
    }
    if (reply.str().empty())
        return;
    Print("XML Listener Response: ", reply.str());
    SendIfBelowLimit(client, reply.str(), kReplyLimit);
}

void FieldRecProtocol::SendIfBelowLimit(SocketClient* client, const std::string& text, size_t limit)
{
    if (client->IsOpen() && client->GetPendingOutput() < limit)
        client->Send(text);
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
