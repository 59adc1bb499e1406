// miniweb: a minimal HTTP file server on port 80 until SIGINT.
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>

#include "pollprocessor.h"
#include "signalset.h"
#include "testhttp.h"

int main()
{
    try {
        // SIGINT is caught instead of ending the process, so the loop polls without a timeout
        // until the signal is seen and then destroys the server itself.
        SignalSet* signals = SignalSet::Instance();
        signals->Catch(SIGINT);
        std::unique_ptr<TestHTTP> server(new TestHTTP(false));
        while (!signals->TestAndClear(SIGINT))
            PollProcessor::Instance()->Poll(-1);
        std::cout << "Exiting..." << std::endl;
        server.reset();
    } catch (const std::exception& e) {
        std::cout << "Error: " << e.what() << std::endl;
        return -1;
    } catch (...) {
        std::cout << "Error" << std::endl;
        return -1;
    }
    return 0;
}
