// Keeps the library target valid while a build has no other source in Async/.
