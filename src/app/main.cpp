/*
 * Hands the arguments to gw::launch and exits with its result.
 */
#include "app/Launch.h"

int main(int argc, char* argv[])
{
    return gw::launch(argc, argv);
}
