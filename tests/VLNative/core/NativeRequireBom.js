({from: "%URL%", again: "%url%", text: "中"})
