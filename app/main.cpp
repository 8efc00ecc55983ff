/*
 * Hands the whole run to App::_Main, command line unchanged.
 */
#include "App.h"

int main(int argc, char** argv) {
    return App::_Main(argc, argv);
}
