#include "dbusevent.h"
#include "fieldrecapp.h"
#include "systemlog.h"

#include <exception>
#include <iostream>
#include <malloc.h>

int main(int argc, char** argv)
{
    // Large blocks (long lines, records, queued output) get mappings of
    // their own and go back to the system when freed: the daemon's resident
    // memory follows what it holds, instead of the high-water mark of a
    // crowd's lines. Fixed, as the allocator would otherwise raise it.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Before the DNS-SD worker and the bus's opening thread start.
    PrepareDBusForThreads();
    try {
        SysLog::Instance()->SetIdentity("fieldrec");
        FieldRecApp app;
        return app.Run(argc, argv);
    } catch (const std::exception& e) {
        std::cout << "ERROR: " << e.what() << std::endl;
    } catch (const char* text) {
        std::cout << "ERROR: " << text << std::endl;
    } catch (...) {
        std::cout << "ERROR" << std::endl;
    }
    return -1;
}
