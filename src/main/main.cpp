#include "main/app.hpp"

int main() { return stowly::app::run(); }
