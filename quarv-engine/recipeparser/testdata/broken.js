var recipe = { Name: "broken", 
