#include "fieldrecapp.h"
#include "systemlog.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv)
{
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
