from velk.asgi.cli import main

main()
